// The drop payload's syntax, the repair of names mangled by older tkdnd
// releases, and the folder expansion on a real tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "drop_parse.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quellaro::testing::TempDir;
using Strings = std::vector<std::string>;

namespace quellaro {
namespace {

// Permissions do not bind root: a root test run acts as "nobody" while it
// meets a locked folder.
class UnprivilegedWhileInScope {
  public:
    UnprivilegedWhileInScope() {
        if (geteuid() == 0 && seteuid(65534) == 0) dropped_ = true;
    }
    ~UnprivilegedWhileInScope() {
        if (dropped_ && seteuid(0) != 0) std::abort();
    }
    UnprivilegedWhileInScope(const UnprivilegedWhileInScope&) = delete;
    UnprivilegedWhileInScope& operator=(const UnprivilegedWhileInScope&) = delete;

  private:
    bool dropped_ = false;
};

struct ParseCase {
    const char* name;
    std::string payload;
    Strings expected;
};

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
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct RepairCase {
    const char* name;
    std::string received;
    std::string expected;
};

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
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

struct MojibakeDropCase {
    const char* name;
    std::string payload;
    std::set<std::string> on_disk;
    Strings expected;
};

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
    [](const ::testing::TestParamInfo<MojibakeDropCase>& info) {
        return std::string(info.param.name);
    });

// The names of a folder in the order readdir gives them.
Strings readdir_order(const fs::path& dir) {
    Strings names;
    DIR* d = opendir(dir.c_str());
    if (!d) throw std::runtime_error("opendir");
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

class CollectDroppedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        album = tmp.path() / "album dir";
        fs::create_directory(album);
        for (const char* name :
             {"b.wav", "a.flac", "cover.jpg", "notes.txt", "日本語 曲.mp3", "z no extension"})
            tmp.write("album dir/" + std::string(name), "x");
        fs::create_directory(album / "sub");
        tmp.write("album dir/sub/deep.wav", "x");
        tmp.write("outside.wav", "x");
        fs::create_symlink(tmp.path() / "outside.wav", album / "link.wav");
        fs::create_directory_symlink(album / "sub", album / "dirlink");
        fs::create_symlink(tmp.path() / "gone.wav", album / "dangling.wav");
        ASSERT_EQ(mkfifo((album / "pipe.wav").c_str(), 0600), 0);
    }

    // The folder's regular files, links followed, in listing order.
    Strings expected_from_album(const std::string& prefix) {
        const std::set<std::string> regular = {"b.wav",     "a.flac",        "cover.jpg",
                                               "notes.txt", "日本語 曲.mp3", "z no extension",
                                               "link.wav"};
        Strings out;
        for (const std::string& n : readdir_order(album))
            if (regular.count(n)) out.push_back(prefix + n);
        return out;
    }

    TempDir tmp;
    fs::path album;
};

TEST_F(CollectDroppedFiles, FolderGivesItsDirectRegularFilesInListingOrder) {
    const std::string dir = album.string();
    DroppedFiles got = collect_dropped_files({dir});
    EXPECT_EQ(got.files, expected_from_album(dir + "/"));
    EXPECT_TRUE(got.unreadable_folders.empty());
    // What the file system lists is what the walk follows.
    Strings listed = list_directory(dir);
    EXPECT_EQ(listed, readdir_order(album));
}

TEST_F(CollectDroppedFiles, TrailingSeparatorIsNotDoubled) {
    const std::string dir = album.string() + "/";
    EXPECT_EQ(collect_dropped_files({dir}).files, expected_from_album(dir));
}

TEST_F(CollectDroppedFiles, FileDroppedAloneAndInsideItsFolderIsListedTwice) {
    const std::string dir = album.string();
    const std::string b = dir + "/b.wav";
    DroppedFiles got = collect_dropped_files({b, dir, "/no/such/path.wav", dir + "/sub"});
    Strings expected = {b};
    for (const std::string& f : expected_from_album(dir + "/")) expected.push_back(f);
    expected.push_back(dir + "/sub/deep.wav");
    EXPECT_EQ(got.files, expected);
    EXPECT_EQ(std::count(got.files.begin(), got.files.end(), b), 2);
}

TEST_F(CollectDroppedFiles, TokensNamingNoRegularFileOrFolderArePassedOver) {
    const std::string dir = album.string();
    DroppedFiles got =
        collect_dropped_files({dir + "/dangling.wav", dir + "/pipe.wav", "/dev/null",
                               "relative-nothing", " ", dir + "/link.wav", dir + "/dirlink"});
    // The link to a file is a file; the link to a folder is a folder, whose
    // own regular file is taken.
    EXPECT_EQ(got.files, (Strings{dir + "/link.wav", dir + "/dirlink/deep.wav"}));
}

TEST_F(CollectDroppedFiles, FolderOfSubfoldersGivesNothing) {
    fs::create_directories(tmp.path() / "only dirs" / "x");
    fs::create_directories(tmp.path() / "only dirs" / "y");
    DroppedFiles got = collect_dropped_files({(tmp.path() / "only dirs").string()});
    EXPECT_TRUE(got.files.empty());
    EXPECT_TRUE(got.unreadable_folders.empty());
}

TEST_F(CollectDroppedFiles, UnreadableFolderIsNamedAndTheRestKept) {
    const std::string dir = album.string();
    const std::string other = tmp.file("outside.wav");
    auto failing = [&](const std::string& d) -> Strings {
        if (d == dir)
            throw fs::filesystem_error("cannot list",
                                       std::error_code(EACCES, std::generic_category()));
        return list_directory(d);
    };
    DroppedFiles got = collect_dropped_files({dir, other, dir + "/sub"}, failing);
    EXPECT_EQ(got.files, (Strings{other, dir + "/sub/deep.wav"}));
    EXPECT_EQ(got.unreadable_folders, Strings{dir});
}

TEST_F(CollectDroppedFiles, FolderWithoutReadPermission) {
    const fs::path locked = tmp.path() / "locked";
    fs::create_directory(locked);
    tmp.write("locked/a.wav", "x");
    fs::permissions(locked, fs::perms::none);
    UnprivilegedWhileInScope unprivileged;
    if (faccessat(AT_FDCWD, locked.c_str(), R_OK, AT_EACCESS) == 0)
        GTEST_SKIP() << "permissions do not bind this user";
    DroppedFiles got = collect_dropped_files({locked.string(), tmp.file("outside.wav")});
    EXPECT_EQ(got.files, Strings{tmp.file("outside.wav")});
    EXPECT_EQ(got.unreadable_folders, Strings{locked.string()});
}

TEST(UnreadableFoldersText, NamesTheFirstAndCountsTheRest) {
    EXPECT_EQ(unreadable_folders_text({"/m/a"}), "Cannot read folder: /m/a");
    EXPECT_EQ(unreadable_folders_text({"/m/a", "/m/b"}),
              "Cannot read folder: /m/a (and 1 more folder)");
    EXPECT_EQ(unreadable_folders_text({"/m/a", "/m/b", "/m/c"}),
              "Cannot read folder: /m/a (and 2 more folders)");
}

TEST(JoinPath, AddsOneSeparator) {
    EXPECT_EQ(join_path("/m", "a.wav"), "/m/a.wav");
    EXPECT_EQ(join_path("/m/", "a.wav"), "/m/a.wav");
    EXPECT_EQ(join_path("/", "a.wav"), "/a.wav");
}

}  // namespace
}  // namespace quellaro
