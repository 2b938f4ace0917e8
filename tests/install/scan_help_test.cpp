// Each program's --help and its manual page name the same options, and
// quellaro-scan's help, its manual page and the user's guide say in the same
// words how a verdict reads the meter's values.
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

// A manual page as a reader sees it: set wide, without hyphenation or
// overstrikes, one paragraph a line.
std::string manual_text(const char* page) {
    return output_of({"groff", "-man", "-Tascii", "-rLL=3000n", "-rHY=0", "-P-cbou", page});
}

struct Program {
    const char* binary;
    const char* manual;
};

// The window's program is there when the build has the window.
constexpr Program PROGRAMS[] = {
    {QUELLARO_SCAN, QUELLARO_SCAN_MANUAL},
#ifdef QUELLARO_WINDOW
    {QUELLARO_WINDOW, QUELLARO_WINDOW_MANUAL},
#endif
};

TEST(ScanHelp, TheHelpAndTheManualPageAgree) {
    for (const Program& program : PROGRAMS) {
        SCOPED_TRACE(program.binary);
        const std::string help = output_of({program.binary, "--help"});
        const std::string manual = manual_text(program.manual);
        ASSERT_FALSE(manual.empty());
        // The help's options stand at the start of their lines; the manual's
        // under OPTIONS, at its tagged paragraphs' indent.
        const size_t options = manual.find("\nOPTIONS\n");
        ASSERT_NE(options, std::string::npos) << manual;
        const std::string described =
            manual.substr(options, manual.find("\nEXIT STATUS\n") - options);
        const std::set<std::string> listed = options_of(help, 6);
        EXPECT_FALSE(listed.empty()) << help;
        EXPECT_EQ(listed, options_of(described, 7)) << "--help:\n" << help;
    }
}

TEST(ScanHelp, TheHelpTheManualPageAndTheGuideReadVerdictsAlike) {
    const std::string help = output_of({QUELLARO_SCAN, "--help"});
    const std::string manual = manual_text(QUELLARO_SCAN_MANUAL);
    const std::ifstream guide_file(QUELLARO_USER_GUIDE);
    std::ostringstream guide;
    guide << guide_file.rdbuf();
    ASSERT_FALSE(guide.str().empty()) << QUELLARO_USER_GUIDE;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"--help", help},
                                     {"the manual page", manual},
                                     {"the user's guide", guide.str()}}) {
        const std::string said = flowing(text);
        EXPECT_NE(said.find(JUDGED_AS_PRINTED), std::string::npos) << name << ":\n" << text;
        for (const char* example : {"-22.46 LUFS", "-0.96 dBTP"})
            EXPECT_NE(said.find(example), std::string::npos) << name << ": " << example;
    }
}

}  // namespace
}  // namespace quellaro
