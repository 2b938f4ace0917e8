// A program whose resources are missing: no icon file, no folder picture.
// The window must come up as usual, silently, with the default icon.
#include <gtest/gtest.h>

#include <filesystem>

#include "gui_fixture.hpp"
#include "wm_icon.hpp"

namespace quellaro {
namespace {

class BareWindowTest : public testing::GuiTest {
  protected:
    void before_app() override { DND_AVAILABLE = dnd; }
    void TearDown() override {
        GuiTest::TearDown();
        DND_AVAILABLE = false;
    }
    bool dnd = false;
};

TEST_F(BareWindowTest, OpensWithTheDefaultIconAndNoMessage) {
    ASSERT_FALSE(std::filesystem::exists(resource_path("quellaro.ico")));
    interp->eval({"update"});
    EXPECT_EQ(interp->call({"wm", "title", "."}), "Quellaro");
    EXPECT_TRUE(testing::wm_icon_sizes(*interp, ".").empty());
    EXPECT_EQ(app->status(), "Ready");
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(enabled(app->select_btn));
}

class BareDropWindowTest : public BareWindowTest {
  protected:
    void before_app() override {
        load_dnd(*interp);
        DND_AVAILABLE = true;
    }
};

TEST_F(BareDropWindowTest, GuideStillReadsWithoutTheFolderPicture) {
    const std::string text = app->area_text();
    EXPECT_NE(text.find("Drop media files here"), std::string::npos) << text;
    EXPECT_NE(text.find("Select Files"), std::string::npos) << text;
    EXPECT_EQ(text,
              "\n\n        \U0001F4C1  Drop media files here  \U0001F4C1\n\n"
              "        or click [Select Files] button");
}

}  // namespace
}  // namespace quellaro
