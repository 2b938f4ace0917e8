// The command-line rules of both programs, read without any window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/command_line.hpp"
#include "engine/targets.hpp"

namespace quellaro {
namespace {

using Action = CommandLine::Action;
using Args = std::vector<std::string>;

struct Case {
    const char* what;
    Args args;
    Action action;
    unsigned jobs = 0;
    Args paths = {};
    const char* output = nullptr;      // expected -o value, when one is expected
    const char* text_holds = nullptr;  // a part of the printed text
};

void check(const Case& c, const CommandLine& line) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(line.action, c.action);
    if (c.text_holds) {
        EXPECT_NE(line.text.find(c.text_holds), std::string::npos) << line.text;
    }
    if (c.action != Action::Run) return;
    EXPECT_EQ(line.jobs, c.jobs);
    EXPECT_EQ(line.paths, c.paths);
    if (c.output) {
        EXPECT_EQ(line.output, std::string(c.output));
    } else {
        EXPECT_FALSE(line.output);
    }
}

TEST(CommandLine, WindowProgram) {
    const Case cases[] = {
        {"nothing", {}, Action::Run},
        {"paths in order",
         {"b.wav", "/music", "a b.mp3"},
         Action::Run,
         0,
         {"b.wav", "/music", "a b.mp3"}},
        {"--jobs N", {"--jobs", "3", "x.wav"}, Action::Run, 3, {"x.wav"}},
        {"--jobs=N after a path", {"x.wav", "--jobs=2"}, Action::Run, 2, {"x.wav"}},
        {"-j N", {"-j", "256"}, Action::Run, 256},
        {"-jN, the value attached", {"-j2", "x.wav"}, Action::Run, 2, {"x.wav"}},
        {"-- ends the options", {"--", "--jobs", "-x.wav"}, Action::Run, 0, {"--jobs", "-x.wav"}},
        {"a lone - is a path", {"-"}, Action::Run, 0, {"-"}},
        {"--help wins",
         {"x.wav", "--help", "--bogus"},
         Action::Help,
         0,
         {},
         nullptr,
         "Usage: quellaro [--jobs N] [--target NAME] [PATH...]"},
        {"-h", {"-h"}, Action::Help, 0, {}, nullptr, "--jobs N"},
        {"--version", {"--version"}, Action::Version, 0, {}, nullptr, "quellaro "},
        {"unknown option",
         {"--bogus", "x.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro: unknown option '--bogus'\nUsage: quellaro"},
        {"-o is the scanner's",
         {"-o", "x.csv"},
         Action::Usage,
         0,
         {},
         nullptr,
         "unknown option '-o'"},
        {"--jobs without a value",
         {"--jobs"},
         Action::Usage,
         0,
         {},
         nullptr,
         "option '--jobs' needs a value"},
        {"--jobs 0",
         {"--jobs", "0"},
         Action::Usage,
         0,
         {},
         nullptr,
         "--jobs needs a whole number from 1 to 256, not '0'"},
        {"--jobs too many", {"--jobs", "257"}, Action::Usage, 0, {}, nullptr, "not '257'"},
        {"--jobs not a number", {"--jobs=2x"}, Action::Usage, 0, {}, nullptr, "not '2x'"},
        {"--jobs negative", {"-j", "-1"}, Action::Usage, 0, {}, nullptr, "not '-1'"},
        {"--jobs empty", {"--jobs="}, Action::Usage, 0, {}, nullptr, "not ''"},
        {"-jN not a number", {"-jx"}, Action::Usage, 0, {}, nullptr, "not 'x'"},
        {"-jN out of range", {"-j0"}, Action::Usage, 0, {}, nullptr, "not '0'"},
        {"a long option takes no attached value",
         {"--jobs2"},
         Action::Usage,
         0,
         {},
         nullptr,
         "unknown option '--jobs2'"},
    };
    for (const Case& c : cases) check(c, parse_window_command_line(c.args));
}

TEST(CommandLine, Scanner) {
    const Case cases[] = {
        {"paths", {"a.wav", "dir"}, Action::Run, 0, {"a.wav", "dir"}},
        {"-o and --jobs",
         {"-o", "out.csv", "--jobs", "4", "a.wav"},
         Action::Run,
         4,
         {"a.wav"},
         "out.csv"},
        {"--output=FILE", {"--output=r.csv", "a.wav"}, Action::Run, 0, {"a.wav"}, "r.csv"},
        {"-o - is standard output", {"-o", "-", "a.wav"}, Action::Run, 0, {"a.wav"}, "-"},
        {"-oFILE and -jN", {"-oout.csv", "-j4", "a.wav"}, Action::Run, 4, {"a.wav"}, "out.csv"},
        {"-o- is standard output", {"-o-", "a.wav"}, Action::Run, 0, {"a.wav"}, "-"},
        {"a path after --", {"--", "-o"}, Action::Run, 0, {"-o"}},
        {"no path",
         {"-o", "x.csv"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: no file or folder given\nUsage: quellaro-scan"},
        {"nothing at all", {}, Action::Usage, 0, {}, nullptr, "no file or folder given"},
        {"-o without a value",
         {"a.wav", "-o"},
         Action::Usage,
         0,
         {},
         nullptr,
         "option '-o' needs a value"},
        {"-o empty", {"--output=", "a.wav"}, Action::Usage, 0, {}, nullptr, "-o needs a file name"},
        {"unknown option", {"-x", "a.wav"}, Action::Usage, 0, {}, nullptr, "unknown option '-x'"},
        {"--help without paths",
         {"--help"},
         Action::Help,
         0,
         {},
         nullptr,
         "Usage: quellaro-scan [-o FILE.csv] [--jobs N] [--curves DIR] PATH..."},
        {"--version", {"--version"}, Action::Version, 0, {}, nullptr, "quellaro-scan "},
    };
    for (const Case& c : cases) check(c, parse_scan_command_line(c.args));
}

// One output and one curves folder: a second one is a mistake in the
// command, not a choice for the last one to win silently.
TEST(CommandLine, AnOutputGivenTwiceIsAUsageError) {
    // The option as written the second time, then the usage.
    const Case cases[] = {
        {"-o twice",
         {"-o", "a.csv", "-o", "b.csv", "x.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: option '-o' may be given only once\nUsage: quellaro-scan"},
        {"-o then --output",
         {"-o", "a.csv", "x.wav", "--output=b.csv"},
         Action::Usage,
         0,
         {},
         nullptr,
         "option '--output' may be given only once\nUsage:"},
        {"the same file twice",
         {"-oa.csv", "-oa.csv", "x.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "option '-o' may be given only once\nUsage:"},
        {"standard output, then a file",
         {"-o", "-", "--output", "b.csv", "x.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "option '--output' may be given only once\nUsage:"},
        {"--curves twice",
         {"--curves", "d", "x.wav", "--curves=e"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: option '--curves' may be given only once\nUsage: quellaro-scan"},
    };
    for (const Case& c : cases) check(c, parse_scan_command_line(c.args));
    // Each once is fine, and so is -o alongside --curves.
    const CommandLine both = parse_scan_command_line({"-o", "a.csv", "--curves", "d", "x.wav"});
    EXPECT_EQ(both.action, Action::Run);
    EXPECT_EQ(both.output, std::string("a.csv"));
    EXPECT_EQ(both.curves, std::string("d"));
}

// --correct takes a folder, once; the options that shape the copies mean
// nothing without it, and neither merge nor the window takes any of them.
TEST(CommandLine, CorrectAndItsOptions) {
    const CommandLine line = parse_scan_command_line(
        {"--correct", "out", "--limit", "--correct-all", "--overwrite", "--keep-failed", "a.wav"});
    ASSERT_EQ(line.action, Action::Run) << line.text;
    EXPECT_EQ(line.correct, std::string("out"));
    EXPECT_TRUE(line.limit && line.correct_all && line.overwrite && line.keep_failed);
    const CommandLine plain = parse_scan_command_line({"--correct=out", "a.wav"});
    EXPECT_FALSE(plain.limit || plain.correct_all || plain.overwrite || plain.keep_failed);
    const std::pair<Args, const char*> refused[] = {
        {{"--limit", "a.wav"},
         "--limit, --correct-all, --overwrite and --keep-failed need --correct"},
        {{"--overwrite", "a.wav"}, "need --correct"},
        {{"--correct=", "a.wav"}, "--correct needs a folder"},
        {{"--correct", "a", "--correct", "b", "x.wav"},
         "option '--correct' may be given only once"},
        {{"merge", "--correct", "out", "p.csv"}, "merge takes only"},
    };
    for (const auto& [args, problem] : refused) {
        const CommandLine refusal = parse_scan_command_line(args);
        EXPECT_EQ(refusal.action, Action::Usage) << problem;
        EXPECT_NE(refusal.text.find(problem), std::string::npos) << refusal.text;
    }
    EXPECT_EQ(parse_window_command_line({"--correct", "out"}).action, Action::Usage);
}

TEST(CommandLine, CurvesFolderForTheScannerAlone) {
    for (const Args& args :
         {Args{"--curves", "out dir", "a.wav"}, Args{"a.wav", "--curves=out dir"}}) {
        const CommandLine line = parse_scan_command_line(args);
        EXPECT_EQ(line.action, Action::Run);
        EXPECT_EQ(line.curves, std::string("out dir"));
        EXPECT_EQ(line.paths, Args{"a.wav"});
    }
    EXPECT_FALSE(parse_scan_command_line({"a.wav"}).curves);
    const CommandLine empty = parse_scan_command_line({"--curves=", "a.wav"});
    EXPECT_EQ(empty.action, Action::Usage);
    EXPECT_NE(empty.text.find("--curves needs a folder"), std::string::npos) << empty.text;
    const CommandLine window = parse_window_command_line({"--curves", "d"});
    EXPECT_EQ(window.action, Action::Usage);
    EXPECT_NE(window.text.find("unknown option '--curves'"), std::string::npos) << window.text;
}

TEST(CommandLine, TargetCheckAndListForTheScanner) {
    CommandLine line = parse_scan_command_line({"--target", "ebu-r128", "--check", "a.wav"});
    EXPECT_EQ(line.action, Action::Run);
    EXPECT_EQ(line.target, std::string("ebu-r128"));
    EXPECT_TRUE(line.check);
    EXPECT_EQ(line.paths, Args{"a.wav"});

    line = parse_scan_command_line({"a.wav", "--target=custom:integrated=-16,tolerance=1"});
    EXPECT_EQ(line.action, Action::Run);
    EXPECT_EQ(line.target, std::string("custom:integrated=-16,tolerance=1"));
    EXPECT_FALSE(line.check);

    line = parse_scan_command_line({"--check", "a.wav"});
    EXPECT_EQ(line.action, Action::Run);
    EXPECT_FALSE(line.target);
    EXPECT_TRUE(line.check);

    line = parse_scan_command_line({"a.wav"});
    EXPECT_FALSE(line.target);
    EXPECT_FALSE(line.check);
    EXPECT_FALSE(line.list_targets);

    // Listed and done, without a path, whatever follows.
    for (const Args& args : {Args{"--list-targets"}, Args{"--list-targets", "--bogus"}}) {
        line = parse_scan_command_line(args);
        EXPECT_EQ(line.action, Action::Help);
        EXPECT_TRUE(line.list_targets);
        EXPECT_EQ(line.text, target_table_text());
    }
}

TEST(CommandLine, ABadTargetIsAUsageErrorThatSaysWhy) {
    const Case cases[] = {
        {"unknown name, with the names listed",
         {"--target", "r128", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: unknown target 'r128' (the targets are: default, ebu-r128, "
         "ebu-r128-live, ebu-r128-s1, ebu-r128-s1-momentary, atsc-a85, op-59, arib-tr-b32, "
         "streaming, podcast, amazon-alexa, netflix-programme-qc, custom)\nUsage: quellaro-scan"},
        {"a key in capitals is not a key",
         {"--target=EBU-R128", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "unknown target 'EBU-R128'"},
        {"custom without values",
         {"--target", "custom", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "target 'custom' needs its values"},
        {"a negative tolerance",
         {"--target", "custom:integrated=-16,tolerance=-1", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: tolerance: must not be negative\n"},
        {"a true peak above +3",
         {"--target", "custom:integrated=-16,tolerance=1,true-peak=6", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: true-peak: above +3 dBTP\n"},
        {"a level beyond what a meter shows",
         {"--target", "custom:integrated=1e308,tolerance=1", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: integrated: above +10 LUFS\n"},
        {"a true peak below what a meter shows",
         {"--target", "custom:integrated=-16,tolerance=1,true-peak=-1e308", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: true-peak: below -100 dBTP\n"},
        {"text for a number",
         {"--target", "custom:integrated=loud,tolerance=1", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "quellaro-scan: integrated: 'loud' is not a number\n"},
        {"without a value",
         {"a.wav", "--target"},
         Action::Usage,
         0,
         {},
         nullptr,
         "option '--target' needs a value"},
        {"twice",
         {"--target", "podcast", "--target", "streaming", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "option '--target' may be given only once"},
        {"--check takes no value",
         {"--check=yes", "a.wav"},
         Action::Usage,
         0,
         {},
         nullptr,
         "unknown option '--check=yes'"},
        {"--check alone still needs a path",
         {"--check"},
         Action::Usage,
         0,
         {},
         nullptr,
         "no file or folder given"},
    };
    for (const Case& c : cases) check(c, parse_scan_command_line(c.args));
    EXPECT_NE(parse_scan_command_line({"--help"}).text.find("--target NAME"), std::string::npos);
}

TEST(CommandLine, TheWindowTakesATargetForOneRun) {
    for (const char* name :
         {"default", "atsc-a85", "custom", "custom:integrated=-20,tolerance=2"}) {
        const CommandLine line = parse_window_command_line({"--target", name, "x.wav"});
        EXPECT_EQ(line.action, Action::Run) << name << ": " << line.text;
        EXPECT_EQ(line.target, std::string(name));
        EXPECT_EQ(line.paths, Args{"x.wav"});
    }
    EXPECT_FALSE(parse_window_command_line({"x.wav"}).target);
    CommandLine line = parse_window_command_line({"--target=loud"});
    EXPECT_EQ(line.action, Action::Usage);
    EXPECT_NE(line.text.find("quellaro: unknown target 'loud' (the targets are: default,"),
              std::string::npos)
        << line.text;
    line = parse_window_command_line({"--target=custom:tolerance=1"});
    EXPECT_EQ(line.action, Action::Usage);
    EXPECT_NE(line.text.find("tolerance: needs integrated"), std::string::npos) << line.text;
    // The scanner's own options are not the window's.
    for (const char* option : {"--check", "--list-targets"}) {
        line = parse_window_command_line({option});
        EXPECT_EQ(line.action, Action::Usage) << option;
        EXPECT_NE(line.text.find("unknown option"), std::string::npos) << option;
    }
    EXPECT_NE(parse_window_command_line({"--help"}).text.find("--target NAME"), std::string::npos);
}

}  // namespace
}  // namespace quellaro
