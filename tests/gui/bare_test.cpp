// A program whose resources are missing: no icon file, no folder picture.
// The window must come up as usual, silently, with the default icon.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/resource_path.hpp"
#include "gui_fixture.hpp"
#include "wm_icon.hpp"

namespace quellaro {
namespace {

using BareWindowTest = testing::GuiTest;

TEST_F(BareWindowTest, OpensWithTheDefaultIconAndNoMessage) {
    ASSERT_FALSE(std::filesystem::exists(resource_path("quellaro.ico")));
    interp->eval({"update"});
    EXPECT_EQ(interp->call({"wm", "title", "."}), "Quellaro");
    EXPECT_TRUE(testing::wm_icon_sizes(*interp, ".").empty());
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(enabled(internals().select_btn));
}

class BareDropWindowTest : public BareWindowTest {
  protected:
    void before_app() override {
        load_dnd(*interp);
        drops = true;
    }
};

TEST_F(BareDropWindowTest, GuideShowsAPlainerFolderInsteadOfABox) {
    ASSERT_FALSE(std::filesystem::exists(resource_path("folder.png")));
    EXPECT_EQ(app->table().area_text(),
              "\n\n          Drop media files here  \n\n        or click [Select Files] button");
    const auto dump = tk::list_elements(
        interp->raw(),
        interp->eval({internals().result_text, "dump", "-image", "1.0", "end"}).get());
    ASSERT_EQ(dump.size(), 6u);
    EXPECT_EQ(dump[2], "3.8");
    EXPECT_EQ(dump[5], "3.34");
    // Drawn, not empty: the middle of the folder is opaque.
    const std::string image = dump[1];
    EXPECT_EQ(interp->call({"image", "width", image}), "16");
    EXPECT_EQ(interp->call({image, "transparency", "get", 8, 10}), "0");
    EXPECT_EQ(interp->call({image, "transparency", "get", 8, 15}), "1");
}

}  // namespace
}  // namespace quellaro
