// The loudness graph's geometry: scale, ticks, mapping and cursor text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "engine/loudness_graph.hpp"

namespace quellaro {
namespace {

// A history of `seconds` at one level for M and S.
LoudnessHistory steady(double seconds, double level) {
    LoudnessHistory h;
    const long frames = static_cast<long>(seconds * 10 + 0.5);
    for (long i = 0; i < frames; ++i)
        h.add_frame(static_cast<double>(i + 1) / 10.0 - 1.0 / 48000.0, level, level, level);
    return h;
}

std::vector<std::string> labels(const std::vector<Tick>& ticks) {
    std::vector<std::string> out;
    for (const Tick& t : ticks) out.push_back(t.label);
    return out;
}

TEST(LoudnessGraph, TimeTicksReadAsTheLengthAsks) {
    using L = std::vector<std::string>;
    EXPECT_EQ(labels(time_ticks(0.9, 5)), (L{"0.0 s", "0.2 s", "0.4 s", "0.6 s", "0.8 s"}));
    EXPECT_EQ(labels(time_ticks(60 - 0.1, 6)), (L{"0 s", "10 s", "20 s", "30 s", "40 s", "50 s"}));
    EXPECT_EQ(labels(time_ticks(300, 6)), (L{"0:00", "1:00", "2:00", "3:00", "4:00", "5:00"}));
    EXPECT_EQ(labels(time_ticks(7200, 5)),
              (L{"0:00:00", "0:30:00", "1:00:00", "1:30:00", "2:00:00"}));
    const std::vector<Tick> day = time_ticks(86400, 8);
    EXPECT_EQ(labels(day), (L{"0:00:00", "3:00:00", "6:00:00", "9:00:00", "12:00:00", "15:00:00",
                              "18:00:00", "21:00:00", "24:00:00"}));
    EXPECT_LE(time_ticks(3 * 86400.0, 8).size(), 9u);
    EXPECT_TRUE(time_ticks(0, 8).empty());
    EXPECT_EQ(cursor_time_label(12.34, 40), "12.3 s");
    EXPECT_EQ(cursor_time_label(83.44, 600), "1:23.4");
    EXPECT_EQ(cursor_time_label(3725.06, 7200), "1:02:05.1");
}

TEST(LoudnessGraph, ScaleWidensOnlyBeyondMinus60To0) {
    const LevelScale usual = level_scale(steady(10, -23), -23.0);
    EXPECT_EQ(usual.bottom, -60);
    EXPECT_EQ(usual.top, 0);
    const LevelScale quiet = level_scale(steady(10, -65.5), -65.5);
    EXPECT_EQ(quiet.bottom, -70);
    EXPECT_EQ(quiet.top, 0);
    const LevelScale hot = level_scale(steady(10, 1.2), 1.2);
    EXPECT_EQ(hot.top, 10);
    std::vector<std::string> expected = {"10", "0", "-10", "-20", "-30", "-40", "-50", "-60"};
    EXPECT_EQ(labels(level_ticks(hot)), expected);
}

TEST(LoudnessGraph, PlotMapsTimeAndLevelAndBack) {
    PlotArea plot;
    plot.left = 50;
    plot.right = 650;
    plot.top = 10;
    plot.bottom = 310;
    plot.duration = 60;
    EXPECT_DOUBLE_EQ(plot.x_of(0), 50);
    EXPECT_DOUBLE_EQ(plot.x_of(30), 350);
    EXPECT_DOUBLE_EQ(plot.x_of(90), 650);  // clamped
    EXPECT_DOUBLE_EQ(plot.y_of(0), 10);
    EXPECT_DOUBLE_EQ(plot.y_of(-30), 160);
    EXPECT_DOUBLE_EQ(plot.y_of(-100), 310);
    EXPECT_DOUBLE_EQ(plot.seconds_at(350), 30);
    EXPECT_DOUBLE_EQ(plot.seconds_at(0), 0);
    // The way back, which reads drawn items as levels again.
    for (const double level : {0.0, -23.4, -60.0})
        EXPECT_DOUBLE_EQ(plot.level_at(plot.y_of(level)), level);
    EXPECT_DOUBLE_EQ(plot.level_at(400), -60);  // clamped
}

// The band and the momentary line, in pixels: a plot 100 px to the second
// and 1 px to the LU (0 LUFS at the top), so each figure reads back plainly.
TEST(LoudnessGraph, LinesStepAcrossEachBinAndBreakWhereLevelsAreMissing) {
    using Runs = std::vector<std::vector<double>>;
    constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
    struct Frame {
        double time, momentary, short_term;
    };
    struct Case {
        const char* what;
        std::vector<Frame> frames;  // one per bin: the bins stay a frame wide
        double duration;            // across the plot
        Runs momentary, band;
    };
    const Case cases[] = {
        {"no levels at all", {{0.1, NONE, NONE}, {0.2, NONE, NONE}}, 0.2, {}, {}},
        {"short-term starts later: the band begins in the second bin",
         {{0.1, -20, NONE}, {0.2, -20, -30}, {0.3, -21, -31}},
         0.3,
         {{0, 20, 10, 20, 10, 20, 20, 20, 20, 21, 30, 21}},
         // Upper edge left to right, then the lower one back (one frame per
         // bin: the same levels).
         {{10, 30, 20, 30, 20, 31, 30, 31, 30, 31, 20, 31, 20, 30, 10, 30}}},
        {"a gap splits both into runs; one bin is a run of its own",
         {{0.1, -20, -30}, {0.2, NONE, NONE}, {0.3, -25, -35}, {0.4, -26, -36}},
         0.4,
         {{0, 20, 10, 20}, {20, 25, 30, 25, 30, 26, 40, 26}},
         {{0, 30, 10, 30, 10, 30, 0, 30},
          {20, 35, 30, 35, 30, 36, 40, 36, 40, 36, 30, 36, 30, 35, 20, 35}}},
        {"the last bin is cut at the plot's end",
         {{0.1, -20, -30}, {0.2, -20, -30}},
         0.15,
         {{0, 20, 10, 20, 10, 20, 15, 20}},
         {{0, 30, 10, 30, 10, 30, 15, 30, 15, 30, 10, 30, 10, 30, 0, 30}}},
        {"levels beyond the scale stay on the plot",
         {{0.1, 5, -80}, {0.2, -65, -61}},
         0.2,
         {{0, 0, 10, 0, 10, 60, 20, 60}},
         // -80 is below the meter's floor: short-term starts in bin two.
         {{10, 60, 20, 60, 20, 60, 10, 60}}},
    };
    auto near = [](const Runs& got, const Runs& want) {
        if (got.size() != want.size()) return false;
        for (size_t r = 0; r < got.size(); ++r) {
            if (got[r].size() != want[r].size()) return false;
            for (size_t i = 0; i < got[r].size(); ++i)
                if (std::abs(got[r][i] - want[r][i]) > 1e-9) return false;
        }
        return true;
    };
    auto text = [](const Runs& runs) {
        std::string out;
        for (const std::vector<double>& run : runs) {
            out += "{";
            for (const double v : run) out += std::to_string(v) + " ";
            out += "} ";
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoudnessHistory h;
        for (const Frame& f : c.frames) h.add_frame(f.time, f.momentary, f.short_term, -10);
        PlotArea plot;
        plot.left = 0;
        plot.top = 0;
        plot.right = 100 * c.duration;
        plot.bottom = 60;
        plot.duration = c.duration;
        const PlotLines lines = plot_lines(h, plot);
        EXPECT_TRUE(near(lines.momentary, c.momentary)) << text(lines.momentary);
        EXPECT_TRUE(near(lines.band, c.band)) << text(lines.band);
    }
}

TEST(LoudnessGraph, CursorReadsTheBinUnderIt) {
    LoudnessHistory h;
    h.add_frame(0.0999, -30, -120.7, -10);  // no short-term yet
    h.add_frame(0.1999, -18, -20.1, -10);
    h.add_frame(0.2999, -19, -19.8, -10);
    h.add_frame(0.3999, -19, -19.8, -10);
    EXPECT_EQ(cursor_text(h, 0.04), "0.0 s  S -  M -30.0 LUFS");
    EXPECT_EQ(bin_at(h, 0.15), 1u);
    EXPECT_EQ(cursor_text(h, 0.12), "0.1 s  S -20.1  M -18.0 LUFS");
    EXPECT_EQ(bin_at(h, 99), 3u);  // the last bin holds on
    EXPECT_FALSE(bin_at(LoudnessHistory(), 1));
    // A day: bins wider than a frame gather both ends of S.
    LoudnessHistory day;
    for (long i = 0; i < 864000; ++i)
        day.add_frame(static_cast<double>(i + 1) / 10.0, -30, i % 2 ? -20.1 : -25.0, -10);
    EXPECT_EQ(cursor_text(day, 3725.06), "1:02:05.1  S -25.0 to -20.1  M -30.0 LUFS");
}

}  // namespace
}  // namespace quellaro
