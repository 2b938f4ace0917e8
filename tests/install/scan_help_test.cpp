// quellaro-scan's --help, its manual page and the README say the same: the
// options the help lists are the ones the manual describes, and all three
// say in the same words how a verdict reads the meter's values.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "measure/process.hpp"

namespace quellaro {
namespace {

// What every one of the three says of the verdicts, word for word.
constexpr std::string_view JUDGED_AS_PRINTED =
    "Values are judged as ffmpeg's meter prints them, to one decimal, as a meter's display is "
    "read";

std::string output_of(const std::vector<std::string>& argv) {
    process::Outcome outcome = process::run(argv, {.keep_stdout = true});
    const auto* finished = std::get_if<process::Finished>(&outcome);
    EXPECT_TRUE(finished && finished->exit_status == 0) << argv.front();
    return finished ? finished->out : "";
}

// Runs of blanks and line breaks as one blank, and Markdown's code marks
// gone: text as a reader reads it, wherever its lines were broken.
std::string flowing(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '`') continue;
        const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// The long options a text introduces: "--name" at the start of a line after
// its indent, or after "-x, ".
std::set<std::string> options_of(const std::string& text, size_t indent_at_most) {
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos || at > indent_at_most || line[at] != '-') continue;
        if (line.compare(at, 2, "--") != 0) {
            at = line.find(", --", at);
            if (at == std::string::npos) continue;
            at += 2;
        }
        const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
        names.insert(line.substr(at, end - at));
    }
    return names;
}

TEST(ScanHelp, TheHelpAndTheManualPageAgree) {
    const std::string help = output_of({QUELLARO_SCAN, "--help"});
    // Set wide, without hyphenation or overstrikes: one paragraph a line.
    const std::string manual =
        output_of({"groff", "-man", "-Tascii", "-rLL=3000n", "-rHY=0", "-P-cbou", QUELLARO_MANUAL});
    ASSERT_FALSE(manual.empty());
    // The help's options stand at the start of their lines; the manual's
    // under OPTIONS, at its tagged paragraphs' indent.
    const size_t options = manual.find("\nOPTIONS\n");
    ASSERT_NE(options, std::string::npos) << manual;
    const std::string described = manual.substr(options, manual.find("\nEXIT STATUS\n") - options);
    const std::set<std::string> listed = options_of(help, 6);
    EXPECT_FALSE(listed.empty()) << help;
    EXPECT_EQ(listed, options_of(described, 7)) << "--help:\n" << help;

    const std::ifstream readme_file(QUELLARO_README);
    std::ostringstream readme;
    readme << readme_file.rdbuf();
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"--help", help},
                                     {"the manual page", manual},
                                     {"README.md", readme.str()}}) {
        const std::string said = flowing(text);
        EXPECT_NE(said.find(JUDGED_AS_PRINTED), std::string::npos) << name << ":\n" << text;
        for (const char* example : {"-22.46 LUFS", "-0.96 dBTP"})
            EXPECT_NE(said.find(example), std::string::npos) << name << ": " << example;
    }
}

}  // namespace
}  // namespace quellaro
