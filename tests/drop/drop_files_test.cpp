// The folder expansion of a drop, on a real tree: links, pipes, listing
// order, folders that cannot be read.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "engine/drop_parse.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quellaro::testing::TempDir;
using quellaro::testing::UnprivilegedWhileInScope;
using Strings = std::vector<std::string>;

namespace quellaro {
namespace {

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
    // The dangling link and the FIFO are counted; the folders are not.
    EXPECT_EQ(got.skipped_entries, 2);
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
    // Only a folder's entries are counted: a token may be a piece of a path.
    EXPECT_EQ(got.skipped_entries, 0);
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

}  // namespace
}  // namespace quellaro
