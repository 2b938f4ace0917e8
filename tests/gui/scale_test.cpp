// The window on a screen of more dots per inch, as a desktop at 150% or 200%
// reports itself: each run has an X server of its own started with that dpi
// (QUELLARO_TEST_DPI names it), and the layout must be the 96-dpi layout
// enlarged, with a real batch's values under their titles and in view.
// With QUELLARO_TEST_XFT_DPI the server stays at its dpi and the desktop's
// X resource Xft.dpi says the scale instead, as GNOME, KDE and Xfce do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/targets.hpp"
#include "engine/text_rules.hpp"
#include "gui_fixture.hpp"
#include "test_support.hpp"

// After gtest, whose templates use names that Xlib defines as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quellaro {
namespace {

using testing::GuiTest;
using testing::make_tone;
using testing::TempDir;

// The scale the X server was started for; 0 when run without one named.
int expected_percent() {
    const char* dpi = std::getenv("QUELLARO_TEST_DPI");
    return dpi ? std::atoi(dpi) * 100 / 96 : 0;
}

// Sets the root window's resources before Tk first opens the display, and
// holds a connection until the end so the server keeps them.
class XftDpiResource : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* dpi = std::getenv("QUELLARO_TEST_XFT_DPI");
        if (!dpi) return;
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        const std::string resources = std::string("Xft.dpi:\t") + dpi + "\n";
        XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                        static_cast<int>(resources.size()));
        XSync(display_, False);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
    }

  private:
    Display* display_ = nullptr;
};
[[maybe_unused]] const ::testing::Environment* const xft_dpi_resource =
    ::testing::AddGlobalTestEnvironment(new XftDpiResource);

class ScaledWindowTest : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        settle();
    }
    int px(int at_96_dpi) const { return internals().scale.px(at_96_dpi); }
    std::vector<int> numbers(const tk::Obj& value) {
        std::vector<int> out;
        for (const std::string& word : list(value)) out.push_back(std::stoi(word));
        return out;
    }
    // A character's box in the results area, relative to the area; empty
    // when the character is out of view.
    std::vector<int> box(const std::string& index) {
        return numbers(interp->eval({internals().result_text, "bbox", index}));
    }
    // The index of the n-th tab of a line (n from 1), "" when it has none.
    std::string tab(int line, int n) {
        std::string at = std::to_string(line) + ".0";
        for (int i = 0; i < n; ++i) {
            at = interp->call({internals().result_text, "search", "-exact", "\t", at,
                               std::to_string(line) + ".end"});
            if (at.empty()) return at;
            if (i + 1 < n) at = interp->call({internals().result_text, "index", at + " + 1 chars"});
        }
        return at;
    }
};

TEST_F(ScaledWindowTest, EveryPixelFigureIsTheNinetySixDpiOneEnlarged) {
    if (expected_percent() != 0) {
        EXPECT_EQ(internals().scale.percent, expected_percent());
    }
    EXPECT_EQ(winfo("width", "."), px(800));
    EXPECT_EQ(winfo("height", "."), px(600));
    EXPECT_EQ(numbers(interp->eval({"wm", "minsize", "."})), (std::vector<int>{px(700), px(500)}));

    // Outer padding, the gaps between the buttons and below the top bar,
    // the status bar's margin.
    EXPECT_EQ(left(internals().select_btn), px(10));
    EXPECT_EQ(top(internals().select_btn), px(10));
    EXPECT_EQ(left(internals().clear_btn), right(internals().select_btn) + px(10));
    EXPECT_EQ(left(internals().correct_btn), right(internals().export_btn) + px(10));
    EXPECT_EQ(left(internals().cancel_btn), right(internals().correct_btn) + px(10));
    EXPECT_EQ(top(internals().result_frame), bottom(internals().top_frame) + px(10));
    EXPECT_EQ(top(internals().status_bar), bottom(internals().result_frame) + px(10));
    EXPECT_EQ(bottom(internals().status_bar), px(600) - px(10));
    EXPECT_EQ(right(internals().status_bar), px(800) - px(10));
    EXPECT_EQ(interp->call({internals().result_frame, "cget", "-padding"}), std::to_string(px(5)));
    EXPECT_EQ(numbers(interp->eval({internals().status_bar, "cget", "-padding"})),
              (std::vector<int>{px(5), px(2), px(5) + px(160) + px(6), px(2)}));
    EXPECT_EQ(winfo("width", internals().progress_bar), px(160));

    // The thread label shows whole, right of the buttons.
    EXPECT_GE(winfo("width", internals().thread_label),
              winfo("reqwidth", internals().thread_label));
    EXPECT_GT(left(internals().thread_label), right(internals().cancel_btn));
    EXPECT_EQ(right(internals().thread_label), px(800) - px(10));

    const std::string& t = internals().result_text;
    EXPECT_EQ(list(interp->eval({t, "cget", "-tabs"})),
              (std::vector<std::string>{std::to_string(px(450)), "left", std::to_string(px(530)),
                                        "left", std::to_string(px(610)), "left"}));
    EXPECT_EQ(interp->call({t, "cget", "-spacing3"}), std::to_string(px(4)));
    EXPECT_EQ(interp->call({t, "tag", "cget", "bg_header", "-spacing1"}), std::to_string(px(4)));
    EXPECT_EQ(interp->call({t, "tag", "cget", "bg_header", "-spacing3"}), std::to_string(px(4)));
}

TEST_F(ScaledWindowTest, AfterABatchEachValueEndsUnderItsTitleAndAllIsInView) {
    TempDir media;
    // The widest names the table shows whole or shortened: forty of the
    // widest narrow letter, wide characters up to the shortening, and a
    // mixed name shortened to 39 columns.
    const std::vector<std::string> names = {
        std::string(36, 'W') + ".wav",
        "ＡＢＣＤＥＦＧＨＩＪＫＬＭＮＯＰＱＲ.wav",
        "夜明けの歌声が遠くの山々に響きわたるときのテーマ.wav",
        "quiet.wav",
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < names.size(); ++i) {
        files.push_back(media.file(names[i]));
        make_tone(files.back(), 3.0, i % 2 == 0 ? 0.9 : 0.0707);
    }
    files.push_back(media.write("broken.wav", "not audio at all\n"));
    ASSERT_TRUE(run_batch(files));
    // A second section: its separator line must stay in view as well.
    ASSERT_TRUE(run_batch({files[3]}));
    interp->eval({internals().result_text, "yview", "moveto", 0});
    settle();

    const std::string& t = internals().result_text;
    // Nothing runs past the right edge: no line to scroll sideways for.
    EXPECT_EQ(interp->call({t, "xview"}), "0.0 1.0");
    const int visible_right = winfo("width", t) - std::stoi(interp->call({t, "cget", "-bd"})) -
                              std::stoi(interp->call({t, "cget", "-highlightthickness"}));

    const int line_count = std::stoi(interp->call({t, "index", "end - 1 chars"}));
    int rows_with_values = 0;
    bool error_seen = false;
    for (int line = 2; line <= line_count; ++line) {
        const std::string text = app->table().line_text(line);
        if (text.find('\t') == std::string::npos) continue;  // separator or empty
        if (text.find("(ffmpeg error)") != std::string::npos) {
            // An error cell starts at the first stop and shows whole.
            const std::vector<int> first = box(tab(line, 1) + " + 1 chars");
            const std::vector<int> last = box(std::to_string(line) + ".end - 1 chars");
            ASSERT_EQ(first.size(), 4u) << text;
            ASSERT_EQ(last.size(), 4u) << text;
            EXPECT_EQ(first[0] - box(std::to_string(line) + ".0")[0], px(450)) << text;
            EXPECT_LE(last[0] + last[2], visible_right) << text;
            error_seen = true;
            continue;
        }
        ++rows_with_values;
        for (int cell = 1; cell <= 3; ++cell) {
            const std::string title_end = tab(1, cell) + " + 6 chars";
            const std::string value_start = tab(line, cell) + " + 1 chars";
            const std::string value_end = tab(line, cell) + " + 6 chars";
            const std::vector<int> title = box(title_end);
            const std::vector<int> start = box(value_start);
            const std::vector<int> end = box(value_end);
            ASSERT_EQ(title.size(), 4u) << "line 1 cell " << cell;
            ASSERT_EQ(start.size(), 4u) << text << " cell " << cell << " is out of view";
            ASSERT_EQ(end.size(), 4u) << text << " cell " << cell << " is out of view";
            // Each cell starts at its own stop: the name left room before
            // the first one.
            const int line_left = box(std::to_string(line) + ".0")[0];
            const int stops[] = {px(450), px(530), px(610)};
            EXPECT_EQ(start[0] - line_left, stops[cell - 1]) << text << " cell " << cell;
            EXPECT_NEAR(end[0] + end[2], title[0] + title[2], 2) << text << " cell " << cell;
            EXPECT_LE(end[0] + end[2], visible_right) << text << " cell " << cell;
        }
    }
    EXPECT_EQ(rows_with_values, 5);
    EXPECT_TRUE(error_seen);
    // The thread label still shows whole after the batch.
    EXPECT_GE(winfo("width", internals().thread_label),
              winfo("reqwidth", internals().thread_label));
}

// The target chooser's row and each row's verdict mark at the smallest
// size the window takes: the chooser and its button whole, the mark in view
// before the name, and the widest name still ending before the first stop.
TEST_F(ScaledWindowTest, TheTargetChooserAndVerdictMarksFitTheSmallestWindow) {
    interp->eval({"wm", "geometry", ".", std::to_string(px(700)) + "x" + std::to_string(px(500))});
    settle();
    ASSERT_EQ(winfo("width", "."), px(700));
    const std::string& box_widget = internals().target_box;
    EXPECT_GE(winfo("width", box_widget), winfo("reqwidth", box_widget));
    EXPECT_GE(winfo("width", internals().custom_btn), winfo("reqwidth", internals().custom_btn));
    EXPECT_LE(right(internals().custom_btn), px(700) - px(10));
    // Below the buttons, which keep their place.
    EXPECT_GE(top(box_widget), bottom(internals().select_btn));
    EXPECT_EQ(top(internals().select_btn), px(10));

    TempDir media;
    const std::vector<std::string> files = {media.file(std::string(36, 'W') + ".wav"),
                                            media.file("quiet.wav")};
    make_tone(files[0], 1.0, 0.9);
    make_tone(files[1], 1.0, 0.0707);
    app->target_bar().choose_target("ebu-r128");
    ASSERT_TRUE(run_batch(files));
    settle();
    const int mark_width = px(11) + px(5);
    EXPECT_EQ(interp->call({"image", "width", internals().pass_mark}), std::to_string(mark_width));
    EXPECT_EQ(interp->call({"image", "height", internals().fail_mark}), std::to_string(px(11)));
    for (const std::string& file : files) {
        const int line = line_of(file);
        const std::vector<int> mark = box(std::to_string(line) + ".0");
        ASSERT_EQ(mark.size(), 4u) << file << ": the mark is out of view";
        EXPECT_GE(mark[0], 0) << file;
        EXPECT_EQ(mark[2], mark_width) << file;
        // The name after the mark, and its end before the first stop.
        const std::vector<int> name = box(std::to_string(line) + ".1");
        ASSERT_EQ(name.size(), 4u) << file;
        EXPECT_EQ(name[0], mark[0] + mark_width) << file;
        const std::vector<int> name_end = box(tab(line, 1));
        ASSERT_EQ(name_end.size(), 4u) << file;
        EXPECT_LT(name_end[0], box(std::to_string(line) + ".0")[0] + px(450)) << file;
    }
}

// Every target's rules beside the chooser at the smallest size the window
// takes: whole on the row or wrapped within the room it leaves them, never
// past the dual-mono checkbox or out of the row. The custom target with a
// limit on every value has the longest rules.
TEST_F(ScaledWindowTest, TheTargetRulesShowWholeOrWrappedInTheSmallestWindow) {
    interp->eval({"wm", "geometry", ".", std::to_string(px(700)) + "x" + std::to_string(px(500))});
    settle();
    ASSERT_EQ(winfo("width", "."), px(700));
    Target custom = app->target_bar().custom_target();
    custom.lra_max = 20.0;
    custom.short_term_max = -18.0;
    custom.momentary_max = -10.0;
    app->target_bar().set_custom_target(custom);
    std::vector<std::string> keys;
    for (const Target& target : builtin_targets()) keys.push_back(target.key);
    keys.emplace_back(CUSTOM_KEY);
    const std::string& rules = internals().rules_label;
    for (const std::string& key : keys) {
        app->target_bar().choose_target(key);
        settle();
        EXPECT_EQ(interp->call({rules, "cget", "-text"}),
                  target_rules_text(app->target_bar().target()))
            << key;
        EXPECT_LE(winfo("reqwidth", rules), winfo("width", rules)) << key;
        EXPECT_GE(winfo("height", rules), winfo("reqheight", rules)) << key << ": a line cut off";
        EXPECT_LE(right(rules), left(internals().dual_mono_btn)) << key;
        EXPECT_GE(top(rules), top(internals().target_frame)) << key;
        EXPECT_LE(bottom(rules), bottom(internals().target_frame)) << key;
    }
}

// The dual-mono checkbox at the smallest size the window takes, whole at
// the right end of the target's row; and the rows of a file's tracks
// with the widest names the table shows: each name (the verdict mark before
// it) ending before the first stop, the label of each track whole, the
// values under their titles.
TEST_F(ScaledWindowTest, TheDualMonoCheckboxAndTrackNamesFit) {
    interp->eval({"wm", "geometry", ".", std::to_string(px(700)) + "x" + std::to_string(px(500))});
    settle();
    ASSERT_EQ(winfo("width", "."), px(700));
    const std::string& check = internals().dual_mono_btn;
    EXPECT_GE(winfo("width", check), winfo("reqwidth", check));
    EXPECT_GE(left(check), right(internals().custom_btn) + px(10));
    EXPECT_EQ(right(check), px(700) - px(10));
    EXPECT_GE(top(check), top(internals().target_frame));
    EXPECT_LE(bottom(check), bottom(internals().target_frame));
    // The row of buttons keeps its own.
    EXPECT_GE(winfo("width", internals().thread_label),
              winfo("reqwidth", internals().thread_label));

    // The table at the window's own size, where every value shows.
    interp->eval({"wm", "geometry", ".", std::to_string(px(800)) + "x" + std::to_string(px(600))});
    settle();

    auto track = [](int n, const char* label, bool dual_mono) {
        MeasurementResult r = MeasurementResult::measured({-23.0, -1.5, 5.0});
        r.track = n;
        r.track_label = label;
        r.dual_mono = dual_mono;
        return r;
    };
    MeasurementResult film;
    film.tracks = {track(1, "1/3 5.1(side) eng", false), track(2, "2/3 stereo deu", false),
                   track(3, "3/3 mono jpn", true)};
    app->measure_file = [film](const std::string&, const MeasureOptions&) { return film; };
    const std::vector<std::string> files = {
        "/media/" + std::string(40, 'W') + ".mkv",
        "/media/夜明けの歌声が遠くの山々に響きわたるときのテーマ.mkv"};
    ASSERT_TRUE(run_batch(files));
    settle();
    int rows = 0;
    for (const ResultRow& row : app->results().rows()) {
        ++rows;
        const std::string text = app->table().line_text(row.line);
        const std::string name = text.substr(0, text.find('\t'));
        EXPECT_LE(get_display_width(name), MAX_FILENAME_WIDTH) << name;
        EXPECT_NE(name.find(row.outcome->track_label), std::string::npos) << name;
        const std::vector<int> name_end = box(tab(row.line, 1));
        ASSERT_EQ(name_end.size(), 4u) << name;
        const int line_left = box(std::to_string(row.line) + ".0")[0];
        EXPECT_LT(name_end[0], line_left + px(450)) << name;
        // The last value ends in view, under its title.
        const std::vector<int> end = box(tab(row.line, 3) + " + 6 chars");
        const std::vector<int> title = box(tab(1, 3) + " + 6 chars");
        ASSERT_EQ(end.size(), 4u) << name;
        ASSERT_EQ(title.size(), 4u);
        EXPECT_NEAR(end[0] + end[2], title[0] + title[2], 2) << name;
    }
    EXPECT_EQ(rows, 6);
    EXPECT_EQ(interp->call({internals().result_text, "xview"}), "0.0 1.0");
}

// The guide's folder pictures, which tkdnd brings, grow with the text.
class ScaledDropWindowTest : public ScaledWindowTest {
  protected:
    void before_app() override { drops = load_dnd(*interp); }
};

TEST_F(ScaledDropWindowTest, GuidePicturesGrowWithTheText) {
    ASSERT_TRUE(app->takes_drops()) << "tkdnd did not load";
    const std::vector<std::string> dump =
        list(interp->eval({internals().result_text, "dump", "-image", "1.0", "end"}));
    ASSERT_EQ(dump.size(), 6u);
    EXPECT_EQ(interp->call({"image", "width", dump[1]}), std::to_string(px(16)));
    EXPECT_EQ(interp->call({"image", "height", dump[1]}), std::to_string(px(16)));
}

}  // namespace
}  // namespace quellaro
