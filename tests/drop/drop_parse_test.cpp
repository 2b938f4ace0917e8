// The drop payload's syntax and the repair of names mangled by older tkdnd
// releases: pure rules, checked on every platform.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/drop_parse.hpp"

using Strings = std::vector<std::string>;

namespace quellaro {
namespace {

struct ParseCase {
    const char* name;
    std::string payload;
    Strings expected;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseDropData : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDropData, YieldsThePathsInOrder) {
    EXPECT_EQ(parse_drop_data(GetParam().payload), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ParseDropData,
    ::testing::Values(
        ParseCase{"empty", "", {}}, ParseCase{"only_white_space", " \t\r\n\u00a0\u3000\x1c", {}},
        ParseCase{"bare_paths", "  /a/x.wav\t/b/y.mp3\n", {"/a/x.wav", "/b/y.mp3"}},
        ParseCase{"braced_then_blank_then_bare",
                  "{/m/my song.wav} /m/other.wav",
                  {"/m/my song.wav", "/m/other.wav"}},
        ParseCase{"no_blank_after_closing_brace",
                  "{/m/my song.wav}/m/other.wav",
                  {"/m/my song.wav", "/m/other.wav"}},
        ParseCase{"braced_group_keeps_everything_inside", "{ /m/a\n{b  } c", {" /m/a\n{b  ", "c"}},
        ParseCase{"brace_pair_inside_bare_token",
                  "/m/a{1}b.wav {/m/x y.wav}",
                  {"/m/a{1}b.wav", "/m/x y.wav"}},
        ParseCase{"empty_pair_is_a_token", "{} {/m/x y}", {"{}", "/m/x y"}},
        ParseCase{"empty_pair_starts_a_bare_run", "{}abc", {"{}abc"}},
        ParseCase{"single_blank_in_braces", "{ } /m/a.wav", {" ", "/m/a.wav"}},
        ParseCase{"unmatched_open_brace", "/m/a.wav {/m/b c.wav", {"/m/a.wav", "{/m/b", "c.wav"}},
        ParseCase{"closing_brace_inside_braced_path",
                  "{/m/odd}name here.wav} /m/z.wav",
                  {"/m/odd", "name", "here.wav}", "/m/z.wav"}},
        ParseCase{"closing_brace_without_opening", "/m/a}.wav /m/b.wav", {"/m/a}.wav", "/m/b.wav"}},
        ParseCase{"no_break_space_cuts_without_braces", "/m/a\u00a0b.wav", {"/m/a", "b.wav"}},
        ParseCase{
            "ideographic_space_cuts_without_braces", "/m/歌\u3000曲.wav", {"/m/歌", "曲.wav"}},
        ParseCase{"separator_controls_cut", "/m/a\x1f/m/b\x1c/m/c", {"/m/a", "/m/b", "/m/c"}},
        ParseCase{"other_unicode_spaces_cut", "/m/a\u2003b\u2028c\u0085d", {"/m/a", "b", "c", "d"}},
        ParseCase{"no_break_space_kept_in_braces", "{/m/a\u00a0b.wav}", {"/m/a\u00a0b.wav"}},
        ParseCase{"backslashes_are_ordinary",
                  "C:\\Music\\a.wav {C:\\My Music\\b.wav} /m/c\\ d.wav",
                  {"C:\\Music\\a.wav", "C:\\My Music\\b.wav", "/m/c\\", "d.wav"}},
        ParseCase{"quotes_are_ordinary", "\"/m/a b.wav\"", {"\"/m/a", "b.wav\""}},
        ParseCase{"non_latin_bare_paths",
                  "/音楽/日本語.wav /Музыка/трек.flac",
                  {"/音楽/日本語.wav", "/Музыка/трек.flac"}}),
    [](const ::testing::TestParamInfo<ParseCase>& param_info) {
        return std::string(param_info.param.name);
    });

struct RepairCase {
    const char* name;
    std::string received;
    std::string expected;
};

void PrintTo(const RepairCase& c, std::ostream* os) {
    *os << c.name;
}

class RepairMojibake : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairMojibake, RebuildsUtf8OnlyWhereItIsWellFormed) {
    EXPECT_EQ(repair_latin1_mojibake(GetParam().received), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RepairMojibake,
    ::testing::Values(
        RepairCase{"ascii", "/m/a b.wav", "/m/a b.wav"},
        RepairCase{"latin_word", "/m/caf\u00c3\u00a9.wav", "/m/café.wav"},
        RepairCase{"japanese", "/m/\u00e6\u0097\u00a5\u00e6\u009c\u00ac\u00e8\u00aa\u009e.wav",
                   "/m/日本語.wav"},
        RepairCase{"cyrillic_with_nbsp_and_nel_bytes",
                   "/m/\u00d0\u00a0\u00d1\u0085.wav",  // "Рх": D0 A0, D1 85
                   "/m/Рх.wav"},
        RepairCase{"four_byte_sequence", "/m/\u00f0\u009f\u0093\u0081.wav", "/m/\U0001F4C1.wav"},
        RepairCase{"real_latin1_name_stays", "/m/café.wav", "/m/café.wav"},
        RepairCase{"lone_lead_stays", "/m/\u00c3.wav", "/m/\u00c3.wav"},
        RepairCase{"truncated_sequence_stays", "/m/\u00e6\u0097", "/m/\u00e6\u0097"},
        RepairCase{"overlong_stays", "/m/\u00c0\u00af", "/m/\u00c0\u00af"},
        RepairCase{"surrogate_stays", "/m/\u00ed\u00a0\u0080", "/m/\u00ed\u00a0\u0080"},
        RepairCase{"beyond_unicode_stays", "/m/\u00f4\u0090\u0080\u0080",
                   "/m/\u00f4\u0090\u0080\u0080"},
        RepairCase{"mixed_with_real_characters", "/日本/caf\u00c3\u00a9", "/日本/café"},
        RepairCase{"real_latin1_before_mojibake", "/m/\u00e9\u00c3\u00a9", "/m/\u00e9é"},
        // Decoded once only: a doubly mangled name comes back one step.
        RepairCase{"decodes_once", "/m/\u00c3\u0083\u00c2\u00a9", "/m/\u00c3\u00a9"},
        RepairCase{"braces_untouched", "{/m/a b/\u00c3\u00a9} x", "{/m/a b/é} x"}),
    [](const ::testing::TestParamInfo<RepairCase>& param_info) {
        return std::string(param_info.param.name);
    });

struct MojibakeDropCase {
    const char* name;
    std::string payload;
    std::set<std::string> on_disk;
    Strings expected;
};

void PrintTo(const MojibakeDropCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseMojibakeDrop : public ::testing::TestWithParam<MojibakeDropCase> {};

TEST_P(ParseMojibakeDrop, TakesTheRepairedNameUnlessOnlyTheReceivedOneExists) {
    const auto& c = GetParam();
    auto exists = [&](const std::string& p) { return c.on_disk.count(p) > 0; };
    EXPECT_EQ(parse_mojibake_drop_data(c.payload, exists), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ParseMojibakeDrop,
    ::testing::Values(
        MojibakeDropCase{
            "repaired_name_exists", "/m/caf\u00c3\u00a9.wav", {"/m/café.wav"}, {"/m/café.wav"}},
        MojibakeDropCase{"only_received_name_exists",
                         "/m/\u00c3\u00a9.wav",
                         {"/m/\u00c3\u00a9.wav"},
                         {"/m/\u00c3\u00a9.wav"}},
        MojibakeDropCase{"both_exist_repaired_wins",
                         "/m/\u00c3\u00a9.wav",
                         {"/m/\u00c3\u00a9.wav", "/m/é.wav"},
                         {"/m/é.wav"}},
        MojibakeDropCase{"neither_exists", "/m/\u00c3\u00a9.wav", {}, {"/m/é.wav"}},
        // Unbraced, since Tcl only braces ASCII blanks: the U+00A0 and U+0085
        // of the mangled form must not cut the name.
        MojibakeDropCase{"nbsp_and_nel_bytes_do_not_cut",
                         "/m/\u00d0\u00a0\u00d1\u0085.wav /m/b.wav",
                         {"/m/Рх.wav", "/m/b.wav"},
                         {"/m/Рх.wav", "/m/b.wav"}},
        MojibakeDropCase{"braced_groups",
                         "{/m/a b/\u00e6\u0097\u00a5.wav} {/m/c d.wav}",
                         {},
                         {"/m/a b/日.wav", "/m/c d.wav"}},
        MojibakeDropCase{
            "real_latin1_name_exists_as_such", "/m/café.wav", {"/m/café.wav"}, {"/m/café.wav"}}),
    [](const ::testing::TestParamInfo<MojibakeDropCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(UnreadableFoldersText, NamesTheFirstAndCountsTheRest) {
    EXPECT_EQ(unreadable_folders_text({"/m/a"}), "Cannot read folder: /m/a");
    EXPECT_EQ(unreadable_folders_text({"/m/a", "/m/b"}),
              "Cannot read folder: /m/a (and 1 more folder)");
    EXPECT_EQ(unreadable_folders_text({"/m/a", "/m/b", "/m/c"}),
              "Cannot read folder: /m/a (and 2 more folders)");
}

TEST(JoinPath, AddsOneSeparator) {
#ifdef _WIN32
    EXPECT_EQ(join_path("C:\\m", "a.wav"), "C:\\m\\a.wav");
    EXPECT_EQ(join_path("C:\\m\\", "a.wav"), "C:\\m\\a.wav");
    EXPECT_EQ(join_path("C:/m/", "a.wav"), "C:/m/a.wav");
    EXPECT_EQ(join_path("C:\\", "a.wav"), "C:\\a.wav");
#else
    EXPECT_EQ(join_path("/m", "a.wav"), "/m/a.wav");
    EXPECT_EQ(join_path("/m/", "a.wav"), "/m/a.wav");
    EXPECT_EQ(join_path("/", "a.wav"), "/a.wav");
    EXPECT_EQ(join_path("/m\\", "a.wav"), "/m\\/a.wav");
#endif
}

// ffmpeg reads "name:" and "subfile,...:" as protocols; a relative path goes
// behind "./" so it names the file and nothing else.
TEST(PathForFfmpeg, RelativePathsGoBehindDotSlash) {
    for (const char* relative :
         {"pipe:0.wav", "concat:a.wav|b.wav", "file:x.wav", "subfile,,start,0,end,9,,:a.wav",
          "a.wav", "-i.wav", "sub/a.wav", "./a.wav", "../a.wav"})
        EXPECT_EQ(path_for_ffmpeg(relative), std::string("./") + relative);
#ifdef _WIN32
    // ffmpeg takes any "X:" as a drive there, and "./C:x" would be no path.
    for (const char* kept : {"C:\\m\\pipe:0.wav", "C:/m/a.wav", "C:rel.wav", "\\\\srv\\s\\a.wav",
                             "\\m\\a.wav", "/m/a.wav"})
        EXPECT_EQ(path_for_ffmpeg(kept), kept);
#else
    for (const char* kept : {"/m/pipe:0.wav", "/a.wav", "//m/a.wav"})
        EXPECT_EQ(path_for_ffmpeg(kept), kept);
    EXPECT_EQ(path_for_ffmpeg("C:rel.wav"), "./C:rel.wav");
#endif
}

}  // namespace
}  // namespace quellaro
