// The main window on a real Tk display: layout, controls, results area,
// tags, guide text, status bar and Clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/window_text.hpp"
#include "gui_fixture.hpp"
#include "measure/threads.hpp"

namespace quellaro {
namespace {

using testing::GuiTest;

constexpr std::string_view PLAIN_GUIDE_START =
    "\n\n        Click [Select Files] button\n\n"
    "        (For drag & drop: ";

class WindowTest : public GuiTest {
  protected:
    std::string cget(const std::string& w, const std::string& option) {
        return interp->call({w, "cget", option});
    }
};

// The same window when tkdnd is there.
class DropWindowTest : public WindowTest {
  protected:
    void before_app() override {
        load_dnd(*interp);
        drops = true;
    }
};

TEST_F(WindowTest, HasTitleSizeAndMinimumSizeAndStaysResizable) {
    settle();
    EXPECT_EQ(interp->call({"wm", "title", "."}), "Quellaro");
    EXPECT_EQ(winfo("width", "."), 800);
    EXPECT_EQ(winfo("height", "."), 600);
    EXPECT_EQ(list(interp->eval({"wm", "minsize", "."})), (std::vector<std::string>{"700", "500"}));
    EXPECT_EQ(list(interp->eval({"wm", "resizable", "."})), (std::vector<std::string>{"1", "1"}));
}

TEST_F(WindowTest, TopBarHoldsFiveButtonsInOrderAndTheThreadLabelAtTheRight) {
    settle();
    struct Button {
        std::string path;
        const char* text;
        bool enabled;
    } buttons[] = {
        {internals().select_btn, "Select Files", true},
        {internals().clear_btn, "Clear", true},
        {internals().export_btn, "Export CSV", false},
        {internals().correct_btn, "Correct...", false},
        {internals().cancel_btn, "Cancel", false},
    };
    int expected_left = 10;  // the outer frame's padding
    for (const Button& b : buttons) {
        EXPECT_EQ(cget(b.path, "-text"), b.text);
        EXPECT_EQ(enabled(b.path), b.enabled) << b.text;
        EXPECT_EQ(left(b.path), expected_left) << b.text;
        EXPECT_EQ(top(b.path), 10) << b.text;
        expected_left = right(b.path) + 10;
    }
    EXPECT_EQ(cget(internals().thread_label, "-text"), thread_label_text(analysis_thread_count()));
    EXPECT_EQ(right(internals().thread_label), 800 - 10);
    EXPECT_GT(left(internals().thread_label), right(internals().cancel_btn));
}

TEST_F(WindowTest, ResultsFrameAndStatusBarAreStackedWithTheirMargins) {
    settle();
    EXPECT_EQ(cget(internals().result_frame, "-text"), "Results");
    EXPECT_EQ(cget(internals().result_frame, "-padding"), "5");
    EXPECT_EQ(top(internals().result_frame), bottom(internals().top_frame) + 10);
    EXPECT_EQ(left(internals().result_frame), 10);
    EXPECT_EQ(right(internals().result_frame), 800 - 10);

    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_EQ(cget(internals().status_bar, "-textvariable"), internals().status_var);
    EXPECT_EQ(cget(internals().status_bar, "-relief"), "sunken");
    // The text keeps 5 on the left; on the right it stops short of the
    // progress bar, which sits in the bar's right end, empty and idle.
    const std::vector<std::string> padding =
        list(interp->eval({internals().status_bar, "cget", "-padding"}));
    ASSERT_EQ(padding.size(), 4u);
    EXPECT_EQ(padding[0], "5");
    EXPECT_EQ(padding[1], "2");
    EXPECT_EQ(padding[3], "2");
    EXPECT_EQ(cget(internals().progress_bar, "-mode"), "determinate");
    EXPECT_EQ(app->status_bar().progress(), 0.0);
    EXPECT_EQ(interp->call({"winfo", "ismapped", internals().progress_bar}), "1");
    EXPECT_LE(right(internals().progress_bar), right(internals().status_bar));
    EXPECT_GE(left(internals().progress_bar),
              right(internals().status_bar) - std::stoi(padding[2]));
    EXPECT_GT(top(internals().progress_bar), top(internals().status_bar));
    EXPECT_LT(bottom(internals().progress_bar), bottom(internals().status_bar));
    EXPECT_EQ(top(internals().status_bar), bottom(internals().result_frame) + 10);
    EXPECT_EQ(bottom(internals().status_bar), 600 - 10);
    EXPECT_EQ(left(internals().status_bar), 10);
    EXPECT_EQ(right(internals().status_bar), 800 - 10);
}

// Every change of height goes to the results area, but for the lines the
// target's rules wrap into at the new width: the target's row stays as tall
// as it asks, the rest of the top as it was.
TEST_F(WindowTest, ResizingGivesEveryChangeToTheResultsArea) {
    settle();
    const std::string& row = internals().target_frame;
    const int top_rest = winfo("height", internals().top_frame) - winfo("height", row);
    const int status_height = winfo("height", internals().status_bar);
    for (const char* size : {"1000x800", "700x500"}) {
        interp->eval({"wm", "geometry", ".", size});
        settle();
        const int height = winfo("height", ".");
        EXPECT_EQ(winfo("height", internals().top_frame) - winfo("height", row), top_rest) << size;
        EXPECT_EQ(winfo("height", row), winfo("reqheight", row)) << size;
        EXPECT_EQ(winfo("height", internals().status_bar), status_height) << size;
        EXPECT_EQ(bottom(internals().status_bar), height - 10) << size;
        EXPECT_EQ(top(internals().status_bar), bottom(internals().result_frame) + 10) << size;
        EXPECT_EQ(right(internals().result_frame), winfo("width", ".") - 10) << size;
    }
}

TEST_F(WindowTest, ResultsAreaIsAnEditableUnwrappedTextWithTabStopsAndAVerticalScrollBar) {
    settle();
    const std::string& t = internals().result_text;
    EXPECT_EQ(cget(t, "-wrap"), "none");
    EXPECT_EQ(cget(t, "-state"), "normal");
    EXPECT_EQ(cget(t, "-spacing3"), "4");
    EXPECT_EQ(list(interp->eval({t, "cget", "-tabs"})),
              (std::vector<std::string>{"450", "left", "530", "left", "610", "left"}));
    EXPECT_EQ(cget(t, "-xscrollcommand"), "");
    const std::vector<std::string> font = list(interp->eval({t, "cget", "-font"}));
    ASSERT_EQ(font.size(), 2u);
    EXPECT_EQ(font[1], "11");

    EXPECT_EQ(cget(internals().scrollbar, "-orient"), "vertical");
    EXPECT_EQ(left(internals().scrollbar), right(t));
    EXPECT_EQ(top(internals().scrollbar), top(t));
    EXPECT_EQ(bottom(internals().scrollbar), bottom(t));
    // Area and scroll bar fill the labelled frame inside its border and
    // padding, which are the same on the left, right and bottom.
    const int gap = left(t) - left(internals().result_frame);
    EXPECT_GE(gap, 5);
    EXPECT_EQ(right(internals().result_frame) - right(internals().scrollbar), gap);
    EXPECT_EQ(bottom(internals().result_frame) - bottom(t), gap);

    // Typed text goes in like in any text field.
    interp->eval({t, "insert", "end", "typed"});
    EXPECT_TRUE(app->table().area_text().ends_with("typed"));
}

TEST_F(WindowTest, HasTheElevenTagsInOrderWithTheirLooks) {
    const std::string family = list(interp->eval({internals().result_text, "cget", "-font"}))[0];
    struct Tag {
        const char* name;
        const char* foreground;
        const char* background;
        std::vector<std::string> font;  // empty: the area's font
        const char* spacing1;
        const char* spacing3;
    };
    const std::vector<std::string> bold{family, "11", "bold"};
    const Tag tags[] = {
        {"header", "#2E86AB", "", bold, "", ""},
        {"filename", "#1B4332", "", bold, "", ""},
        {"label", "#555555", "", {}, "", ""},
        {"value_good", "#2D6A4F", "", bold, "", ""},
        {"value_warn", "#E76F51", "", bold, "", ""},
        {"value_normal", "#1D3557", "", bold, "", ""},
        {"error", "#D62828", "", bold, "", ""},
        {"guide", "#888888", "", {family, "12"}, "", ""},
        {"bg_header", "", "#E3F2FD", {}, "4", "4"},
        {"bg_odd", "", "#FFFFFF", {}, "", ""},
        {"bg_even", "", "#F5F5F5", {}, "", ""},
    };
    std::vector<std::string> names{"sel"};  // Tk's own, always first
    for (const Tag& tag : tags) {
        names.push_back(tag.name);
        auto get = [&](const char* option) {
            return interp->call({internals().result_text, "tag", "cget", tag.name, option});
        };
        EXPECT_EQ(get("-foreground"), tag.foreground) << tag.name;
        EXPECT_EQ(get("-background"), tag.background) << tag.name;
        EXPECT_EQ(list(interp->eval({internals().result_text, "tag", "cget", tag.name, "-font"})),
                  tag.font)
            << tag.name;
        EXPECT_EQ(get("-spacing1"), tag.spacing1) << tag.name;
        EXPECT_EQ(get("-spacing3"), tag.spacing3) << tag.name;
    }
    EXPECT_EQ(list(interp->eval({internals().result_text, "tag", "names"})), names);
}

TEST_F(WindowTest, TableFontKeepsFortyColumnsLeftOfTheFirstStop) {
    const std::string family = list(interp->eval({internals().result_text, "cget", "-font"}))[0];
    EXPECT_TRUE(family == "MS Gothic" || family == "IPAGothic") << family;
    auto measure = [&](const tk::Obj& font, const std::string& text) {
        return std::stoi(interp->call({"font", "measure", font, text}));
    };
    for (const tk::Obj& font : {tk::Obj::list({family, 11}), tk::Obj::list({family, 11, "bold"})}) {
        for (const std::string& name :
             {std::string(40, 'W'), std::string(40, 'i'), std::string(37, 'M') + "...",
              std::string("日本語のファイル名はとても長くなることがある"),
              std::string("ＡＢＣＤＥＦＧＨＩＪＫＬＭＮＯＰＱＲ...")})
            EXPECT_LT(measure(font, name), 450) << font.str() << " " << name;
        // Monospaced: narrow letters share one width, as the 6-character
        // fields of values and titles need.
        EXPECT_EQ(measure(font, "iiiiii"), measure(font, "WWWWWW")) << font.str();
        EXPECT_EQ(measure(font, " -23.0"), measure(font, "  LUFS")) << font.str();
    }
}

TEST_F(WindowTest, PlainGuideNamesTheDropComponentAndIsAllGuide) {
    const std::string text = app->table().area_text();
    EXPECT_TRUE(text.starts_with(PLAIN_GUIDE_START)) << text;
    EXPECT_TRUE(text.ends_with(")")) << text;
    EXPECT_NE(text.find("tkdnd"), std::string::npos) << text;
    EXPECT_NE(text.find("Select Files"), std::string::npos);
    EXPECT_EQ(
        interp->call({internals().result_text, "tag", "ranges", "guide"}),
        interp->call({"list", "1.0", interp->call({internals().result_text, "index", "end-1c"})}));
    EXPECT_EQ(interp->call({internals().result_text, "dump", "-image", "1.0", "end"}), "");
}

TEST_F(DropWindowTest, DropGuideShowsFolderPicturesAroundItsInvitation) {
    EXPECT_EQ(app->table().area_text(),
              "\n\n          Drop media files here  \n\n        or click [Select Files] button");
    // The two pictographs are images (Tk cannot draw U+1F4C1 on X11), at the
    // places the character would take, and belong to the guide as well.
    const std::vector<std::string> dump =
        list(interp->eval({internals().result_text, "dump", "-image", "1.0", "end"}));
    ASSERT_EQ(dump.size(), 6u);
    EXPECT_EQ(dump[2], "3.8");
    EXPECT_EQ(dump[5], "3.34");
    EXPECT_EQ(dump[1], "quellaro_folder_pictograph");
    EXPECT_EQ(dump[4], "quellaro_folder_pictograph#1");  // a second use of the same image
    EXPECT_EQ(interp->call({"image", "width", dump[1]}), "16");
    for (const char* index : {"3.8", "3.33", "1.0", "5.0"}) EXPECT_TRUE(has_tag(index, "guide"));
    EXPECT_EQ(
        interp->call({internals().result_text, "tag", "ranges", "guide"}),
        interp->call({"list", "1.0", interp->call({internals().result_text, "index", "end-1c"})}));
}

TEST_F(DropWindowTest, ClearWritesTheSameGuideAgainWithoutNewImages) {
    const std::string guide = app->table().area_text();
    const std::string images = interp->call({"image", "names"});
    app->clear_output();
    app->clear_output();
    EXPECT_EQ(app->table().area_text(), guide);
    EXPECT_EQ(interp->call({"image", "names"}), images);
    EXPECT_EQ(list(interp->eval({internals().result_text, "dump", "-image", "1.0", "end"})).size(),
              6u);
}

TEST_F(WindowTest, ClearRestoresGuideStatusAndStateButKeepsTheOtherButtons) {
    const std::string guide = app->table().area_text();
    show_section({"/a/one.wav", "/a/two.wav"}, true);
    write_values("/a/one.wav", " -23.0", "value_good", "  -1.0", "value_good", "   7.0",
                 "value_normal");
    internals().results.ended(0, MeasurementResult::measured({-23.0, -1.0, 7.0}));
    internals().batch.queue = {"/a/one.wav", "/a/two.wav"};
    internals().batch.skipped_unsupported = 2;
    internals().batch.running = true;
    internals().batch.cancelled = true;
    app->status_bar().set_status("Analysis complete");
    interp->eval({internals().select_btn, "configure", "-state", "disabled"});
    interp->eval({internals().export_btn, "configure", "-state", "normal"});
    interp->eval({internals().cancel_btn, "configure", "-state", "normal"});
    const std::string label = cget(internals().thread_label, "-text");

    app->clear_output();

    EXPECT_EQ(app->table().area_text(), guide);
    EXPECT_EQ(interp->call({internals().result_text, "tag", "ranges", "bg_odd"}), "");
    EXPECT_EQ(interp->call({internals().result_text, "tag", "ranges", "value_good"}), "");
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(app->results().empty());
    EXPECT_TRUE(internals().batch.queue.empty());
    EXPECT_EQ(internals().batch.skipped_unsupported, 0);
    EXPECT_FALSE(internals().batch.cancelled);
    EXPECT_FALSE(app->batch().running());
    EXPECT_FALSE(enabled(internals().export_btn));
    EXPECT_FALSE(enabled(internals().select_btn));
    EXPECT_TRUE(enabled(internals().clear_btn));
    EXPECT_TRUE(enabled(internals().cancel_btn));
    EXPECT_EQ(cget(internals().thread_label, "-text"), label);
}

TEST_F(WindowTest, ClearOnTheGuideLeavesExactlyOneGuide) {
    const std::string guide = app->table().area_text();
    app->clear_output();
    EXPECT_EQ(app->table().area_text(), guide);
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_FALSE(enabled(internals().export_btn));
    EXPECT_TRUE(enabled(internals().select_btn));
    EXPECT_TRUE(enabled(internals().clear_btn));
    EXPECT_FALSE(enabled(internals().cancel_btn));
}

TEST_F(WindowTest, ClearButtonRunsClear) {
    interp->eval({internals().result_text, "insert", "end", "typed by the user"});
    interp->eval({internals().clear_btn, "invoke"});
    EXPECT_TRUE(app->table().area_text().starts_with(PLAIN_GUIDE_START));
    EXPECT_EQ(app->table().area_text().find("typed by the user"), std::string::npos);
}

}  // namespace
}  // namespace quellaro
