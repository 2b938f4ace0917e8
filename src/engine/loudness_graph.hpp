// The loudness graph's geometry without Tk: the level scale, the time axis
// ticks and their labels, where a time and a level fall in the plot, and
// what the cursor reads over it. The window's canvas draws from these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measure/loudness_history.hpp"

namespace quellaro {

// The level axis, in LUFS: -60 to 0 unless the file goes beyond it, then
// widened to the next multiple of 10 that holds it.
struct LevelScale {
    double bottom = -60;
    double top = 0;
};
LevelScale level_scale(const LoudnessHistory& history, std::optional<double> integrated);

struct Tick {
    double value;       // seconds or LUFS
    std::string label;  // as written under or beside the axis
};

// Ticks along a file of `duration` seconds, at most `max_ticks` of them, at
// a round step (0.1 s up to whole days). Labels read "12 s" for a file
// shorter than a minute ("0.5 s" below a second's step), "m:ss" below an
// hour, "h:mm:ss" from an hour on.
std::vector<Tick> time_ticks(double duration, int max_ticks);

// A time as the cursor reads it, in the same style as the axis, to a tenth
// of a second.
std::string cursor_time_label(double seconds, double duration);

// A level tick every 10 LU of the scale, labelled "-20" and the like.
std::vector<Tick> level_ticks(const LevelScale& scale);

// The plot's rectangle in pixels, and the mapping of time and level into it.
struct PlotArea {
    double left = 0, top = 0, right = 1, bottom = 1;
    double duration = 1;  // seconds across
    LevelScale scale;

    double x_of(double seconds) const;
    double y_of(double lufs) const;
    double seconds_at(double x) const;  // clamped to 0..duration
    double level_at(double y) const;    // clamped to the scale
};

// The plot's lines in pixels, as flat x, y lists for the canvas. Each
// stretch of bins with levels is one run; silence and the first seconds
// (short-term loudness needs 3 s) leave gaps between runs. A run steps
// level across each bin's whole width, the last one cut at the plot's end.
struct PlotLines {
    // The highest momentary loudness of each bin.
    std::vector<std::vector<double>> momentary;
    // The short-term band's outline, from the lowest to the highest of each
    // bin: the upper edge left to right, then the lower one back.
    std::vector<std::vector<double>> band;
};
PlotLines plot_lines(const LoudnessHistory& history, const PlotArea& plot);

// The bin that holds `seconds`, or none for an empty history.
std::optional<size_t> bin_at(const LoudnessHistory& history, double seconds);

// What the cursor shows at `seconds`: "1:23.4  S -20.1 to -19.8  M -18.0 LUFS",
// with "S -" or "M -" where the bin has no level.
std::string cursor_text(const LoudnessHistory& history, double seconds);

}  // namespace quellaro
