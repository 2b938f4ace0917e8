// The loudness graph in the real window: files measured by the real ffmpeg,
// rows picked with a real pointer (xdotool) and keys through the table's
// bindings, and the canvas's items read back as levels through the same
// plot geometry that drew them.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/graph_panel.hpp"
#include "engine/loudness_graph.hpp"
#include "engine/text_rules.hpp"
#include "gui_fixture.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::GuiTest;
using testing::TempDir;

struct Step {
    double level;  // LUFS
    double from, until;
};
// A 1 kHz stereo sine of peak 0.0707 reads -23 LUFS.
const std::vector<Step> STEPS = {{-20, 0, 20}, {-30, 20, 40}, {-40, 40, 60}};

// The audio, made once for every test: 60 s of steps, a file that is no
// audio, and one too short to measure.
class GraphWindowTest : public GuiTest {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        auto amplitude = [](double lufs) {
            return std::to_string(0.0707 * std::pow(10, (lufs + 23) / 20));
        };
        const std::string expr = "if(lt(t,20)," + amplitude(-20) + ",if(lt(t,40)," +
                                 amplitude(-30) + "," + amplitude(-40) + "))*sin(2*PI*1000*t)";
        const process::Outcome made =
            process::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "aevalsrc=exprs='" + expr + "|" + expr + "':s=48000:d=60", "-c:a",
                          "pcm_s16le", steps_path()});
        const auto* done = std::get_if<process::Finished>(&made);
        ASSERT_TRUE(done && done->exit_status == 0);
        dir_->write("broken.wav", "not audio at all\n");
        testing::make_tone(dir_->file("short.wav"), 0.2);
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string steps_path() { return dir_->file("steps.wav"); }
    static std::string file(const char* name) { return dir_->file(name); }

    GraphPanel& panel() { return app->graph_panel(); }

    // Items of the canvas with a tag, and their coordinates.
    std::vector<std::string> items(const std::string& tag) {
        tk::Obj ids = interp->eval({panel().canvas(), "find", "withtag", tag});
        return tk::list_elements(interp->raw(), ids.get());
    }
    std::vector<double> coords(const std::string& item) {
        tk::Obj xy = interp->eval({panel().canvas(), "coords", item});
        std::vector<double> out;
        for (const std::string& v : tk::list_elements(interp->raw(), xy.get()))
            out.push_back(std::stod(v));
        return out;
    }
    std::string item_text(const std::string& tag) {
        return interp->call({panel().canvas(), "itemcget", tag, "-text"});
    }
    int number(std::initializer_list<tk::Obj> words) { return std::stoi(interp->call(words)); }

    // The row on `line` as the pointer clicks it, through the X server.
    void click_line(int line) {
        const std::string& text = internals().result_text;
        interp->eval({text, "see", std::to_string(line) + ".0"});
        interp->eval({"update"});
        tk::Obj box = interp->eval({text, "bbox", std::to_string(line) + ".0"});
        const std::vector<std::string> b = tk::list_elements(interp->raw(), box.get());
        ASSERT_EQ(b.size(), 4u);
        const int x = number({"winfo", "rootx", text}) + std::stoi(b[0]) + 30;
        const int y = number({"winfo", "rooty", text}) + std::stoi(b[1]) + std::stoi(b[3]) / 2;
        pointer_to(x, y, true);
    }
    void pointer_to(int x, int y, bool click) {
        std::vector<std::string> argv{"xdotool", "mousemove", std::to_string(x), std::to_string(y)};
        if (click) argv.insert(argv.end(), {"click", "1"});
        const process::Outcome moved = process::run(argv);
        const auto* done = std::get_if<process::Finished>(&moved);
        ASSERT_TRUE(done && done->exit_status == 0);
    }
    void key(const char* keysym) {
        interp->eval({"focus", "-force", internals().result_text});
        interp->eval(
            {"event", "generate", internals().result_text, std::string("<Key-") + keysym + ">"});
        run_for(20);
    }
    bool graph_drawn() { return panel().is_open() && !items("frame").empty(); }

    static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> GraphWindowTest::dir_;

TEST_F(GraphWindowTest, ClickedRowShowsItsStepsInTheDrawnItems) {
    ASSERT_TRUE(run_batch({steps_path(), file("broken.wav")}));
    const int line = line_of(steps_path());
    ASSERT_GT(line, 0);
    EXPECT_FALSE(panel().is_open());
    click_line(line);
    ASSERT_TRUE(run_until([&] { return graph_drawn(); }, 5000));
    EXPECT_EQ(panel().selected_line(), line);
    // The highlight marks that row alone.
    EXPECT_TRUE(has_tag(std::to_string(line) + ".5", "selected_row"));
    EXPECT_FALSE(has_tag(std::to_string(line_of(file("broken.wav"))) + ".5", "selected_row"));
    EXPECT_EQ(interp->call({panel().frame(), "cget", "-text"}), "steps.wav");

    const PlotArea& plot = panel().plot();
    // Every corner of the short-term band that lies inside a step, once the
    // meter's 3 s window has left the previous step, reads that step.
    const std::vector<std::string> bands = items("band");
    ASSERT_FALSE(bands.empty());
    size_t checked = 0;
    double band_from = std::numeric_limits<double>::max(), band_until = 0;
    for (const std::string& band : bands) {
        const std::vector<double> xy = coords(band);
        for (size_t i = 0; i + 1 < xy.size(); i += 2) {
            const double t = plot.seconds_at(xy[i]);
            band_from = std::min(band_from, t);
            band_until = std::max(band_until, t);
            for (const Step& step : STEPS) {
                if (t < step.from + 3.5 || t > step.until - 0.2) continue;
                EXPECT_NEAR(plot.level_at(xy[i + 1]), step.level, 0.5) << "at " << t << " s";
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100u);
    // The band runs from the first short-term level (3 s in) to the end.
    EXPECT_LT(band_from, 3.5);
    EXPECT_GT(band_until, 59.5);
    // The momentary maxima sit on the steps as well, and stay a line.
    for (const std::string& m : items("momentary")) {
        const std::vector<double> xy = coords(m);
        for (size_t i = 0; i + 1 < xy.size(); i += 2) {
            const double t = plot.seconds_at(xy[i]);
            for (const Step& step : STEPS) {
                if (t < step.from + 0.5 || t > step.until - 0.2) continue;
                EXPECT_NEAR(plot.level_at(xy[i + 1]), step.level, 0.5) << "at " << t << " s";
            }
        }
    }

    // Integrated loudness, the range and the targets, where the values put them.
    const std::vector<ResultRecord> all = records();
    ASSERT_EQ(all.size(), 2u);
    const auto record = std::find_if(
        all.begin(), all.end(), [](const ResultRecord& r) { return r.filename == "steps.wav"; });
    ASSERT_NE(record, all.end());
    const Loudness& values = record->values;
    ASSERT_TRUE(values.integrated_lufs && values.lra);
    const std::vector<double> integrated = coords(items("integrated").at(0));
    EXPECT_NEAR(plot.level_at(integrated[1]), *values.integrated_lufs, 0.01);
    const std::vector<double> lra = coords(items("lra").at(0));
    EXPECT_NEAR(plot.level_at(lra[1]) - plot.level_at(lra[3]), *values.lra, 0.15);
    EXPECT_NEAR(plot.level_at(lra[3]), -40, 0.5);
    std::vector<double> targets;
    for (const std::string& t : items("target")) targets.push_back(plot.level_at(coords(t)[1]));
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<double>{-24, -14}));
    // A file between -40 and -20 LUFS keeps the fixed scale.
    EXPECT_EQ(plot.scale.bottom, -60);
    EXPECT_EQ(plot.scale.top, 0);

    // The text beside it: the three values as the table rounds them, the
    // extremes and the length.
    EXPECT_EQ(item_text("value_integrated"), one_decimal(*values.integrated_lufs) + " LUFS");
    EXPECT_EQ(item_text("value_lra"), one_decimal(*values.lra) + " LU");
    EXPECT_EQ(item_text("value_true_peak"), one_decimal(*values.true_peak) + " dBFS");
    EXPECT_EQ(item_text("value_max_short_term"), "-20.0 LUFS");
    EXPECT_EQ(item_text("value_length"), "1:00.0");
    // Time ticks read m:ss for a minute's file.
    std::vector<std::string> labels;
    for (const std::string& t : items("time_label")) labels.push_back(item_text(t));
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels.front(), "0:00");
    EXPECT_EQ(labels.back(), "1:00");
}

TEST_F(GraphWindowTest, KeysMoveTheSelectionAndRowsWithoutValuesSayWhy) {
    const std::string missing = file("missing.wav");
    const std::string stopped = file("stopped.wav");
    dir_->write("stopped.wav", "");
    // A file that a Cancel stopped, for the row that got no cells.
    app->measure_file = [](const std::string& path, const MeasureOptions& options) {
        if (base_name(path) == "stopped.wav")
            return MeasurementResult::failed(FailureKind::Stopped, std::string(TEXT_STOPPED));
        return analyze_audio(path, options);
    };
    ASSERT_TRUE(run_batch({steps_path(), file("broken.wav")}));
    ASSERT_TRUE(run_batch({file("short.wav"), missing, stopped}));
    // 1 header, 2 broken, 3 steps, 4 separator, 5 missing, 6 short, 7 stopped
    ASSERT_EQ(line_of(missing), 5);
    const int steps = 3, last = 7;

    struct Press {
        const char* key;
        int line;
        bool open;
    };
    const Press presses[] = {
        {"Down", 2, false},      // nothing selected: the first row
        {"Up", 2, false},        // not onto the header
        {"Down", steps, false},  //
        {"Down", 5, false},      // over the separator
        {"Return", 5, true},     // opens the panel
        {"Up", steps, true},     // back over the separator; the graph follows
        {"Escape", steps, false}, {"Down", 5, false},    {"Down", 6, false},
        {"Down", last, false},    {"Down", last, false},  // stays on the last row
        {"KP_Enter", last, true},
    };
    for (const Press& p : presses) {
        key(p.key);
        EXPECT_EQ(panel().selected_line(), p.line) << p.key;
        EXPECT_EQ(panel().is_open(), p.open) << p.key;
        EXPECT_TRUE(has_tag(std::to_string(p.line) + ".0", "selected_row")) << p.key;
    }
    // The keys moved no text: the table reads as before.
    EXPECT_EQ(lines().at(steps - 1).rfind("steps.wav", 0), 0u);
    EXPECT_EQ(lines().size(), 8u);

    struct Reason {
        int line;
        std::string text;
    };
    const Reason reasons[] = {
        {2, std::string(TEXT_FFMPEG_ERROR)},
        {5, std::string(TEXT_FILE_NOT_FOUND) + missing},
        {6, std::string(TEXT_TOO_SHORT)},
        {last, std::string(TEXT_STOPPED)},
    };
    for (const Reason& r : reasons) {
        ASSERT_TRUE(panel().select_line(r.line, true));
        ASSERT_TRUE(run_until([&] { return !items("reason").empty(); }, 5000)) << r.line;
        EXPECT_EQ(item_text("reason"), r.text);
        EXPECT_TRUE(items("band").empty());
    }
    // A click elsewhere (the separator) leaves the selection where it is.
    panel().select_line(steps, true);
    click_line(4);
    run_for(100);
    EXPECT_EQ(panel().selected_line(), steps);
    EXPECT_TRUE(graph_drawn());

    // A new batch appended keeps the selection; Clear drops it with the rows.
    ASSERT_TRUE(run_batch({file("short.wav")}));
    EXPECT_EQ(panel().selected_line(), steps);
    app->clear_output();
    EXPECT_FALSE(panel().selected_line());
    EXPECT_FALSE(panel().is_open());
    key("Down");
    EXPECT_FALSE(panel().selected_line());
    EXPECT_TRUE(interp->call({internals().result_text, "tag", "ranges", "selected_row"}).empty());
}

TEST_F(GraphWindowTest, ReadoutFollowsThePointerWithoutRedrawing) {
    ASSERT_TRUE(run_batch({steps_path()}));
    click_line(line_of(steps_path()));
    ASSERT_TRUE(run_until([&] { return graph_drawn(); }, 5000));
    run_for(100);
    const long redraws = panel().redraws();
    const PlotArea plot = panel().plot();
    const std::string& canvas = panel().canvas();
    const int root_x = number({"winfo", "rootx", canvas});
    const int root_y = number({"winfo", "rooty", canvas});
    const int y = static_cast<int>((plot.top + plot.bottom) / 2);

    for (const Step& step : STEPS) {
        const double seconds = (step.from + step.until) / 2 + 2;
        const int x = static_cast<int>(std::lround(plot.x_of(seconds)));
        pointer_to(root_x + x, root_y + y, false);
        ASSERT_TRUE(run_until(
            [&] {
                return interp->call({canvas, "coords", "cursor"}).rfind(std::to_string(x), 0) == 0;
            },
            5000))
            << seconds;
        // "0:32.1  S -30.0  M -30.0 LUFS": the time under the pointer and
        // the step's levels.
        const std::string readout = item_text("readout");
        EXPECT_EQ(readout.rfind(cursor_time_label(plot.seconds_at(x), 60) + "  S ", 0), 0u)
            << readout;
        std::vector<double> levels;
        for (size_t at = readout.find('-', 8); at != std::string::npos;
             at = readout.find('-', at + 1)) {
            double v = 0;
            const auto [end, ec] =
                std::from_chars(readout.data() + at, readout.data() + readout.size(), v);
            if (ec == std::errc{}) levels.push_back(v);
            at = static_cast<size_t>(end - readout.data());
        }
        ASSERT_FALSE(levels.empty()) << readout;
        for (const double level : levels) EXPECT_NEAR(level, step.level, 0.5) << readout;
        EXPECT_EQ(interp->call({canvas, "itemcget", "cursor", "-state"}), "normal");
    }
    // Off the plot (over the info column) the readout and the line go.
    pointer_to(root_x + static_cast<int>(plot.right) + 20, root_y + y, false);
    ASSERT_TRUE(run_until([&] { return item_text("readout").empty(); }, 5000));
    EXPECT_EQ(interp->call({canvas, "itemcget", "cursor", "-state"}), "hidden");
    EXPECT_EQ(panel().redraws(), redraws);
}

TEST_F(GraphWindowTest, ResizeRedrawsOnceToTheNewSizeAndKeepsTheTableUsable) {
    ASSERT_TRUE(run_batch({steps_path()}));
    ASSERT_TRUE(panel().select_line(line_of(steps_path()), true));
    ASSERT_TRUE(run_until([&] { return graph_drawn(); }, 5000));
    const std::string& canvas = panel().canvas();
    const double right = panel().plot().right;

    interp->eval({"wm", "geometry", ".", "1100x800"});
    ASSERT_TRUE(run_until([&] { return panel().plot().right > right + 250; }, 5000));
    run_for(100);
    // The plot, its frame and the band reach the new width.
    const double width = number({"winfo", "width", canvas});
    const PlotArea& plot = panel().plot();
    EXPECT_NEAR(plot.right - right, 300, 8);
    EXPECT_DOUBLE_EQ(coords(items("frame").at(0))[2], plot.right);
    double band_right = 0;
    for (const std::string& b : items("band")) {
        const std::vector<double> xy = coords(b);
        for (size_t i = 0; i < xy.size(); i += 2) band_right = std::max(band_right, xy[i]);
    }
    EXPECT_NEAR(band_right, plot.right, 1);
    EXPECT_LT(plot.right, width);

    // A drag of the window's edge: a resize per pixel, a redraw or two, at
    // the size it ends with.
    const long before = panel().redraws();
    for (int w = 1050; w >= 1000; --w) {
        interp->eval({"wm", "geometry", ".", std::to_string(w) + "x800"});
        interp->eval({"update", "idletasks"});
    }
    run_for(300);
    EXPECT_GE(panel().redraws(), before + 1);
    EXPECT_LE(panel().redraws(), before + 3);
    EXPECT_NEAR(panel().plot().right - right, 200, 8);

    // At the window's smallest size the table keeps rows to read and the
    // status bar stays in the window.
    interp->eval({"wm", "geometry", ".", "700x500"});
    run_for(300);
    interp->eval({"update"});
    const int line_height =
        number({"font", "metrics", interp->call({internals().result_text, "cget", "-font"}),
                "-linespace"});
    EXPECT_GE(number({"winfo", "height", internals().result_text}), 5 * line_height);
    EXPECT_LE(number({"winfo", "y", internals().status_bar}) +
                  number({"winfo", "height", internals().status_bar}),
              number({"winfo", "height", internals().main_frame}));
    EXPECT_TRUE(graph_drawn());
}

}  // namespace
}  // namespace quellaro
