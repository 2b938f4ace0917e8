// Joining an argument vector into one Windows command line: the classic cases,
// and a round trip through a parser that follows the C runtime's rules (and,
// on Windows, through CommandLineToArgvW itself).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crt_split.hpp"
#include "windows_command_line.hpp"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types that windows.h declares.
#include <shellapi.h>

#include "wide.hpp"
#endif

namespace {

using Args = std::vector<std::string>;
using quellaro::testing::split_like_crt;

struct JoinCase {
    Args args;
    std::string line;
};

TEST(WindowsCommandLine, JoinsTheClassicCases) {
    const std::vector<JoinCase> cases = {
        {{"ffmpeg", "-i", "a.wav"}, R"(ffmpeg -i a.wav)"},
        {{"a b c"}, R"("a b c")"},
        {{R"(ab"c)", R"(\)", "d"}, R"("ab\"c" \ d)"},
        {{R"(a\\\b)", "de fg", "h"}, R"(a\\\b "de fg" h)"},
        {{R"(a\"b)", "c", "d"}, R"("a\\\"b" c d)"},
        {{R"(a\\b c)", "d", "e"}, R"("a\\b c" d e)"},
        // A trailing run of backslashes doubles before the closing quote,
        // but not when the argument needs no quotes.
        {{R"(C:\Program Files\)"}, R"("C:\Program Files\\")"},
        {{R"(C:\dir\\)"}, R"(C:\dir\\)"},
        {{R"(x y\\\)"}, R"("x y\\\\\\")"},
        // Backslashes not followed by a quote mean themselves.
        {{R"(\\server\share\a b)"}, R"("\\server\share\a b")"},
        {{R"(")"}, R"("\"")"},
        {{R"(\")"}, R"("\\\"")"},
        {{R"(\\")"}, R"("\\\\\"")"},
        {{R"(say "hi" \\"there\\")"}, R"("say \"hi\" \\\\\"there\\\\\"")"},
        // The empty argument still counts.
        {{""}, R"("")"},
        {{"a", "", "b"}, R"(a "" b)"},
        {{"tab\there"}, "\"tab\there\""},
        {{"line\nbreak", "v\vtab"}, "\"line\nbreak\" \"v\vtab\""},
        {{"日本語 ファイル.wav", "Ωμέγα"}, "\"日本語 ファイル.wav\" Ωμέγα"},
        {{"$(rm -rf x)", "[exec y]", "%PATH%", "a&b|c>d"},
         R"x("$(rm -rf x)" "[exec y]" %PATH% a&b|c>d)x"},
    };
    for (const JoinCase& c : cases) {
        EXPECT_EQ(join_windows_command_line_utf8(c.args), c.line) << c.line;
    }
}

Args random_args(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {"a",    " ", "\t", "\"", "\\",
                                                    "\\\\", "é", "日", "-",  ""};
    std::uniform_int_distribution<size_t> count(1, 5), length(0, 6), piece(0, pieces.size() - 1);
    Args args;
    for (size_t k = count(rng); k > 0; --k) {
        std::string a;
        for (size_t l = length(rng); l > 0; --l) a += pieces[piece(rng)];
        args.push_back(a);
    }
    return args;
}

TEST(WindowsCommandLine, EveryVectorSplitsBackUnchanged) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 20000; ++round) {
        const Args args = random_args(rng);
        const std::string line = join_windows_command_line_utf8(args);
        ASSERT_EQ(split_like_crt(line), args) << line;
    }
}

#ifdef _WIN32
TEST(WindowsCommandLine, CommandLineToArgvWSplitsItBack) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Args args = random_args(rng);
        std::vector<std::wstring> wide{L"prog.exe"};
        for (const std::string& a : args) wide.push_back(widen(a));
        const std::wstring line = quellaro::process::join_windows_command_line(wide);
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        std::vector<std::wstring> back(argv, argv + argc);
        LocalFree(argv);
        ASSERT_EQ(back, wide) << round;
    }
}
#endif

}  // namespace
