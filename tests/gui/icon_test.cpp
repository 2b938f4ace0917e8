// The window icon from the shipped .ico file, and the resource lookup.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/icon.hpp"
#include "base/resource_path.hpp"
#include "gui_fixture.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"
#include "wm_icon.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using Sizes = std::vector<std::pair<long, long>>;

std::string shipped_icon() {
    return testing::read_bytes(resource_path("quellaro.ico"));
}

// An .ico file built from (side, bytes) entries.
std::string make_ico(const std::vector<std::pair<int, std::string>>& entries) {
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    std::string head = le(0, 2) + le(1, 2) + le(static_cast<std::uint32_t>(entries.size()), 2);
    std::string body;
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (const auto& [side, bytes] : entries) {
        // 256 pixels are written as 0.
        const std::uint32_t dim = side >= 256 ? 0 : static_cast<std::uint32_t>(side);
        head += le(dim, 1) + le(dim, 1) + le(0, 2) + le(1, 2) + le(32, 2) +
                le(static_cast<std::uint32_t>(bytes.size()), 4) + le(offset, 4);
        offset += static_cast<std::uint32_t>(bytes.size());
        body += bytes;
    }
    return head + body;
}

TEST(IcoEntries, ShippedIconHoldsFourPngSizesLargestFirst) {
    const std::string file = shipped_icon();
    ASSERT_FALSE(file.empty()) << resource_path("quellaro.ico");
    const auto entries = ico_png_entries(file);
    ASSERT_EQ(entries.size(), 4u);
    const int sides[] = {256, 48, 32, 16};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].side, sides[i]);
        EXPECT_TRUE(entries[i].png.starts_with("\x89PNG\r\n\x1a\n"));
    }
}

TEST(IcoEntries, MalformedFilesGiveNoEntriesAndNeverReadOutside) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    const std::string good = make_ico({{16, png}});
    std::string cursor = good;
    cursor[2] = 2;  // a cursor file, not an icon
    std::string past_end = good;
    past_end[18] = '\x7f';  // offset far beyond the file
    std::string wrapping = good;
    for (size_t i = 14; i < 22; ++i) wrapping[i] = '\xff';  // length and offset wrap around
    std::string many = good;
    many[4] = '\xff';  // more entries than the file holds
    struct Case {
        const char* what;
        std::string file;
        size_t entries;
    } cases[] = {
        {"valid", good, 1},
        {"empty", "", 0},
        {"text", "not an icon at all", 0},
        {"header only", good.substr(0, 6), 0},
        {"cut in the directory", good.substr(0, 12), 0},
        {"cut in the image", good.substr(0, good.size() - 2), 0},
        {"cursor", cursor, 0},
        {"offset past the end", past_end, 0},
        {"wrapping length", wrapping, 0},
        {"count too large", many, 0},
        {"bitmap entry", make_ico({{32, std::string(40, '\x28')}}), 0},
        {"bitmap and png", make_ico({{32, std::string(40, '\x28')}, {48, png}}), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ico_png_entries(c.file).size(), c.entries) << c.what;
}

TEST(ResourcePath, FindsResourcesBesideTheProgramOrInstalledUnderShare) {
    const testing::TempDir dir;
    const fs::path build = dir.path() / "build 日本";
    const fs::path prefix = dir.path() / "prefix";
    fs::create_directories(build / "resources");
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "quellaro");
    auto utf8 = [](const fs::path& p) {
        const std::u8string s = p.u8string();
        return std::string(s.begin(), s.end());
    };
    EXPECT_EQ(resource_path_in(utf8(build), "quellaro.ico"),
              utf8(build / "resources" / "quellaro.ico"));
    EXPECT_EQ(resource_path_in(utf8(prefix / "bin"), "quellaro.ico"),
              utf8(prefix / "share" / "quellaro" / "quellaro.ico"));
    // Not tested for existence: a bare program still gets a path.
    EXPECT_EQ(resource_path_in(utf8(dir.path() / "bare" / "bin"), "x.ico"),
              utf8(dir.path() / "bare" / "share" / "quellaro" / "x.ico"));

    EXPECT_EQ(resource_path("quellaro.ico"), program_directory() + "/resources/quellaro.ico");
}

class IconTest : public testing::GuiTest {
  protected:
    std::string new_toplevel() {
        const std::string w = ".probe" + std::to_string(++count_);
        interp->eval({"toplevel", w});
        interp->eval({"update"});
        return w;
    }
    int count_ = 0;
};

TEST_F(IconTest, WindowShowsEveryImageOfTheShippedIcon) {
    const std::string images = interp->call({"image", "names"});
    interp->eval({"update"});
    EXPECT_EQ(testing::wm_icon_sizes(*interp, "."),
              (Sizes{{256, 256}, {48, 48}, {32, 32}, {16, 16}}));
    // The photo images were only the way in; none is left behind.
    EXPECT_TRUE(set_window_icon(*interp, ".", resource_path("quellaro.ico")));
    EXPECT_EQ(interp->call({"image", "names"}), images);
}

TEST_F(IconTest, IconFileWithAnOddNameLoadsLiterally) {
    const testing::TempDir dir;
    const std::string path = dir.write("[exec touch x] $y {日本}.ico", shipped_icon());
    const std::string w = new_toplevel();
    EXPECT_TRUE(set_window_icon(*interp, w, path));
    interp->eval({"update"});
    EXPECT_EQ(testing::wm_icon_sizes(*interp, w).size(), 4u);
}

TEST_F(IconTest, UnusableIconFilesAreIgnoredSilently) {
    const testing::TempDir dir;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "damaged";
    const std::string shipped = shipped_icon();
    fs::create_directory(dir.path() / "folder.ico");
    const std::string paths[] = {
        dir.file("missing.ico"),
        dir.file("folder.ico"),
        dir.write("empty.ico", ""),
        dir.write("text.ico", "just text"),
        dir.write("cut.ico", shipped.substr(0, 30)),
        dir.write("damaged.ico", make_ico({{32, png}})),
        dir.write("bitmap.ico", make_ico({{32, std::string(40, '\x28')}})),
    };
    const std::string images = interp->call({"image", "names"});
    for (const std::string& path : paths) {
        const std::string w = new_toplevel();
        EXPECT_FALSE(set_window_icon(*interp, w, path)) << path;
        interp->eval({"update"});
        EXPECT_TRUE(testing::wm_icon_sizes(*interp, w).empty()) << path;
    }
    EXPECT_EQ(interp->call({"image", "names"}), images);
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace quellaro
