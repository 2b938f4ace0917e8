// The loudness history: the meter's per-frame lines read and folded into a
// bounded set of bins, through the real ffmpeg on generated steps and
// through the fake for what would take the real one too long.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "measure/loudness_history.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::FakeFfmpegOnPath;
using testing::TempDir;

struct Step {
    double level;    // LUFS
    double seconds;  // how long it lasts
};

// Every bin wholly inside a step, once the meter's short-term window (3 s)
// has left the previous step behind, reads that step's level.
void expect_steps(const LoudnessHistory& h, const std::vector<Step>& steps, double tolerance) {
    double from = 0;
    size_t checked = 0;
    for (const Step& step : steps) {
        const double settled = from + 3.5;
        const double until = from + step.seconds;
        for (size_t i = 0; i < h.bin_count(); ++i) {
            const LoudnessBin b = h.bin(i);
            if (b.start < settled || b.end > until) continue;
            ++checked;
            ASSERT_TRUE(b.short_term_low && b.short_term_high && b.momentary_high) << b.start;
            EXPECT_NEAR(*b.short_term_low, step.level, tolerance) << b.start;
            EXPECT_NEAR(*b.short_term_high, step.level, tolerance) << b.start;
            EXPECT_NEAR(*b.momentary_high, step.level, tolerance) << b.start;
        }
        from = until;
    }
    EXPECT_GT(checked, steps.size()) << "no bin lies inside a step";
}

TEST(LoudnessHistory, ReadsTheMeterLinesAsFfmpegPrintsThem) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<double> m, s, tp;
    };
    const std::string prefix = "[Parsed_ebur128_0 @ 0x561875cf30c0] t: 0.0999792  ";
    const std::vector<Case> cases = {
        {"stereo",
         prefix + "TARGET:-23 LUFS    M: -23.0 S: -24.5     I: -23.0 LUFS       LRA:   0.0 "
                  "LU  FTPK: -23.0 -21.4 dBFS  TPK: -20.0 -20.0 dBFS",
         -23.0, -24.5, -21.4},
        // Before the first block and 3 s: the meter's fill-in, not a level.
        {"before_a_block", prefix + "TARGET:-23 LUFS    M:-120.7 S:-120.7     I: -70.0 LUFS",
         std::nullopt, std::nullopt, std::nullopt},
        {"silence",
         prefix + "TARGET:-23 LUFS    M:-120.7 S:-120.7     I: -70.0 LUFS       LRA:   0.0 "
                  "LU  FTPK:  -inf  -inf dBFS  TPK:  -inf  -inf dBFS",
         std::nullopt, std::nullopt, std::nullopt},
        {"below_the_gate", prefix + "TARGET:-23 LUFS    M: -70.1 S: -69.9", std::nullopt, -69.9,
         std::nullopt},
        {"six_channels",
         prefix + "TARGET:-23 LUFS    M: -10.0 S: -11.0     I: -23.0 LUFS       LRA:   "
                  "0.0 LU  FTPK: -9.0 -8.0 -30.0 -1.5 -7.0 -6.0 dBFS",
         -10.0, -11.0, -1.5},
        {"mono_above_full_scale", prefix + "TARGET:-23 LUFS M: 1.2 S: 0.5 I: 1 LUFS FTPK: 2.5 dBFS",
         1.2, 0.5, 2.5},
        // A line cut short keeps what it holds.
        {"cut_after_m", prefix + "TARGET:-23 LUFS    M: -18.0", -18.0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        LoudnessHistory h;
        h.add_meter_line(c.line);
        ASSERT_EQ(h.bin_count(), 1u) << c.name;
        const LoudnessBin b = h.bin(0);
        EXPECT_EQ(b.momentary_high, c.m) << c.name;
        EXPECT_EQ(b.short_term_low, c.s) << c.name;
        EXPECT_EQ(b.short_term_high, c.s) << c.name;
        EXPECT_EQ(b.true_peak_high, c.tp) << c.name;
        EXPECT_EQ(h.max_momentary(), c.m) << c.name;
        EXPECT_EQ(h.max_short_term(), c.s) << c.name;
    }
    // Lines that are not per-frame lines leave nothing.
    LoudnessHistory h;
    for (const char* line :
         {"", "[Parsed_ebur128_0 @ 0x1] Summary:", "  I: -23.0 LUFS",
          "[Parsed_ebur128_0 @ 0x1] t: x M: -1.0", "[Parsed_ebur128_0 @ 0x1] t: inf M: -1.0",
          "[Parsed_ebur128_0 @ 0x1] t: nan M: -1.0"})
        h.add_meter_line(line);
    EXPECT_EQ(h.bin_count(), 0u);
}

// The meter prints "-0.0" for a level just below zero: it comes back out
// with its sign, and orders between -0.1 and 0.0.
TEST(LoudnessHistory, MinusZeroKeepsItsSign) {
    struct Case {
        const char* name;
        std::vector<double> levels;  // frames of one bin
        double low, high;
    };
    const Case cases[] = {
        {"alone", {-0.0}, -0.0, -0.0},
        {"rounded as printed", {-0.04}, -0.0, -0.0},
        {"below zero", {-0.0, 0.0}, -0.0, 0.0},
        {"zero first", {0.0, -0.0}, -0.0, 0.0},
        {"above -0.1", {-0.0, -0.1}, -0.1, -0.0},
        {"-0.1 first", {-0.1, -0.0}, -0.1, -0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoudnessHistory h;
        for (double level : c.levels) h.add_frame(0.1, level, level, level);
        ASSERT_EQ(h.bin_count(), 1u);
        const LoudnessBin b = h.bin(0);
        ASSERT_TRUE(b.short_term_low && b.short_term_high && b.momentary_high && b.true_peak_high);
        EXPECT_EQ(*b.short_term_low, c.low);
        EXPECT_EQ(std::signbit(*b.short_term_low), std::signbit(c.low));
        for (double high : {*b.short_term_high, *b.momentary_high, *b.true_peak_high,
                            *h.max_momentary(), *h.max_short_term()}) {
            EXPECT_EQ(high, c.high);
            EXPECT_EQ(std::signbit(high), std::signbit(c.high));
        }
    }
    // As the meter prints it, and through bins merged in pairs.
    LoudnessHistory h;
    h.add_meter_line(
        "[Parsed_ebur128_0 @ 0x1] t: 0.0999792  TARGET:-23 LUFS    M:  -0.0 "
        "S:  -0.0     I:  -0.0 LUFS  FTPK:  -0.0  -0.5 dBFS");
    h.add_frame(0.2, -0.1, -0.1, -0.1);
    for (size_t i = 2; i <= LoudnessHistory::BIN_COUNT; ++i)
        h.add_frame(static_cast<double>(i + 1) / 10.0, -20.0, -20.0, -20.0);
    ASSERT_EQ(h.bin_seconds(), 0.2);
    const LoudnessBin merged = h.bin(0);
    for (const std::optional<double>& level :
         {merged.momentary_high, merged.short_term_high, merged.true_peak_high}) {
        ASSERT_TRUE(level);
        EXPECT_TRUE(*level == 0.0 && std::signbit(*level)) << *level;
    }
    EXPECT_EQ(merged.short_term_low, -0.1);
}

TEST(LoudnessHistory, StaysBoundedForADayAndKeepsTheExtremes) {
    LoudnessHistory h;
    // A day of frames, quiet but for one loud frame and one loud 3 s stretch.
    const long frames = 864000;
    for (long i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i + 1) / 10.0 - 1.0 / 48000.0;
        const double m = i == 500000 ? -3.0 : -30.0;
        const double s = i >= 700000 && i < 700030 ? -8.0 : -31.0;
        h.add_frame(t, m, s, -12.0);
    }
    EXPECT_LE(sizeof(LoudnessHistory), 16u * 1024);
    EXPECT_LE(h.bin_count(), LoudnessHistory::BIN_COUNT);
    EXPECT_GT(h.bin_count(), LoudnessHistory::BIN_COUNT / 2);
    EXPECT_EQ(h.frames(), static_cast<size_t>(frames));
    EXPECT_EQ(h.max_momentary(), -3.0);
    EXPECT_EQ(h.max_short_term(), -8.0);
    // Bins tile the time without gap or overlap, up to the last frame.
    EXPECT_EQ(h.bin(0).start, 0.0);
    for (size_t i = 1; i < h.bin_count(); ++i) EXPECT_EQ(h.bin(i).start, h.bin(i - 1).end) << i;
    EXPECT_NEAR(h.bin(h.bin_count() - 1).end, 86400.0, 0.001);
    // The extremes stay in the bins that hold their times.
    for (size_t i = 0; i < h.bin_count(); ++i) {
        const LoudnessBin b = h.bin(i);
        const bool loud_m = b.start <= 50000.05 && 50000.05 < b.end;
        const bool loud_s = b.start < 70003.0 && 70000.0 < b.end;
        ASSERT_TRUE(b.momentary_high && b.short_term_low && b.true_peak_high) << i;
        EXPECT_EQ(*b.momentary_high, loud_m ? -3.0 : -30.0) << b.start;
        EXPECT_EQ(*b.short_term_high, loud_s ? -8.0 : -31.0) << b.start;
        EXPECT_EQ(*b.short_term_low, -31.0) << b.start;
        EXPECT_EQ(*b.true_peak_high, -12.0) << b.start;
    }
}

TEST(LoudnessHistory, LraLevelsComeFromTheSummary) {
    LoudnessHistory h;
    h.read_summary(
        "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -24.3 "
        "LUFS\n    Threshold: -34.3 LUFS\n\n  Loudness range:\n    LRA:        19.9 LU\n    "
        "Threshold: -44.3 LUFS\n    LRA low:   -40.0 LUFS\n    LRA high:  -20.1 LUFS\n");
    EXPECT_EQ(h.lra_low(), -40.0);
    EXPECT_EQ(h.lra_high(), -20.1);
    // No block passed the gates: the meter leaves both at zero.
    h.read_summary("    LRA low:     0.0 LUFS\n    LRA high:    0.0 LUFS\n");
    EXPECT_FALSE(h.lra_low());
    EXPECT_FALSE(h.lra_high());
}

TEST(LoudnessHistory, RealFfmpegStepsReadBackTheirLevels) {
    TempDir dir;
    const std::string path = dir.file("steps.wav");
    // A 1 kHz stereo sine of peak 0.0707 reads -23 LUFS; -20, -30, -40 for
    // 20 s each.
    const std::vector<Step> steps = {{-20, 20}, {-30, 20}, {-40, 20}};
    auto amplitude = [](double lufs) {
        return std::to_string(0.0707 * std::pow(10, (lufs + 23) / 20));
    };
    const std::string expr = "if(lt(t,20)," + amplitude(-20) + ",if(lt(t,40)," + amplitude(-30) +
                             "," + amplitude(-40) + "))*sin(2*PI*1000*t)";
    const process::Outcome made = process::run(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=exprs='" + expr + "|" + expr + "':s=48000:d=60", "-c:a", "pcm_s16le", path});
    const auto* done = std::get_if<process::Finished>(&made);
    ASSERT_TRUE(done && done->exit_status == 0);

    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    ASSERT_TRUE(r.history);
    const LoudnessHistory& h = *r.history;
    EXPECT_NEAR(h.duration(), 60.0, 0.01);
    expect_steps(h, steps, 0.5);
    ASSERT_TRUE(h.max_momentary() && h.max_short_term());
    EXPECT_NEAR(*h.max_momentary(), -20.0, 0.5);
    EXPECT_NEAR(*h.max_short_term(), -20.0, 0.5);
    // The range's ends are the quiet and the loud step, and span the LRA.
    ASSERT_TRUE(h.lra_low() && h.lra_high() && r.values.lra);
    EXPECT_NEAR(*h.lra_low(), -40.0, 0.5);
    EXPECT_NEAR(*h.lra_high(), -20.0, 0.5);
    EXPECT_NEAR(*h.lra_high() - *h.lra_low(), *r.values.lra, 0.15);
}

TEST(LoudnessHistory, TwoHoursOfStepsThroughTheFake) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    std::vector<Step> steps;
    std::string directives = "frames 72000\nsteps";
    for (int i = 0; i < 12; ++i) {
        steps.push_back({-20.0 - 10.0 * (i % 3), 600});
        directives += " " + std::to_string(steps.back().level) + " 600";
    }
    dir.write("two hours.wav.fake", directives + "\n");
    const std::string path = dir.write("two hours.wav", "");
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    ASSERT_TRUE(r.history);
    EXPECT_LE(r.history->bin_count(), LoudnessHistory::BIN_COUNT);
    EXPECT_EQ(r.history->frames(), 72000u);
    expect_steps(*r.history, steps, 0.05);
    // The fake's summary: -23.0 at both ends of the range.
    EXPECT_EQ(r.history->lra_low(), -23.0);
    EXPECT_EQ(r.history->lra_high(), -23.0);
}

// A batch keeps a history per row: a short file must not cost the room of a
// day-long one. A bin is four 16-bit levels.
constexpr size_t BIN_BYTES = 8;

TEST(LoudnessHistory, HoldsOnlyTheBinsInUse) {
    // The object itself is small; the bins are elsewhere and grow.
    EXPECT_LE(sizeof(LoudnessHistory), 256u);
    struct Case {
        long frames;
        size_t bins;
    };
    const Case cases[] = {{0, 0},       {1, 1},      {5, 5},      {30, 30},
                          {1024, 1024}, {1025, 513}, {36000, 563}};
    for (const Case& c : cases) {
        LoudnessHistory h;
        for (long i = 0; i < c.frames; ++i)
            h.add_frame(static_cast<double>(i + 1) / 10.0 - 1.0 / 48000.0, -23.0, -24.0, -20.0);
        EXPECT_EQ(h.bin_count(), c.bins) << c.frames;
        // Growing never reserves beyond the bound, whatever the file.
        EXPECT_LE(h.memory_bytes(),
                  sizeof(LoudnessHistory) + LoudnessHistory::BIN_COUNT * BIN_BYTES)
            << c.frames;
        h.shrink_to_fit();
        EXPECT_EQ(h.memory_bytes(), sizeof(LoudnessHistory) + c.bins * BIN_BYTES) << c.frames;
        if (c.bins > 0) {
            EXPECT_EQ(h.bin(c.bins - 1).momentary_high, -23.0) << c.frames;
        }
    }
}

TEST(LoudnessHistory, AHalfSecondFileKeepsFiveBins) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    dir.write("half.wav.fake", "frames 5\n");
    const MeasurementResult r = analyze_audio(dir.write("half.wav", ""));
    ASSERT_FALSE(r.failure) << r.failure->text;
    ASSERT_TRUE(r.history);
    EXPECT_EQ(r.history->bin_count(), 5u);
    EXPECT_EQ(r.history->memory_bytes(), sizeof(LoudnessHistory) + 5 * BIN_BYTES);
}

TEST(LoudnessHistory, FailedAndTooShortFilesKeepNone) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    dir.write("failed.wav.fake", "frames 100\nexit 1\n");
    dir.write("short.wav.fake",
              "meter 3\n---\n[Parsed_ebur128_0 @ 0x1] Summary:\n    I: -70.0 LUFS\n");
    for (const char* name : {"failed.wav", "short.wav"}) {
        const MeasurementResult r = analyze_audio(dir.write(name, ""));
        EXPECT_TRUE(r.failure) << name;
        EXPECT_FALSE(r.history) << name;
    }
    EXPECT_FALSE(analyze_audio(dir.file("missing.wav")).history);
}

// The meter prints no line for the samples after its latest whole frame:
// ffmpeg's closing time gives the length, rounded to a tenth with a half
// going up, when it lies within the frame after the latest.
TEST(LoudnessHistory, TheDecodedLengthRoundsToATenthWithinTheLastFrame) {
    struct Case {
        double last_frame;  // the latest frame line's time
        double decoded;     // ffmpeg's closing time
        double length;      // duration()
    };
    const Case cases[] = {
        {6.29998, 6.39, 6.4},
        {6.29998, 6.35, 6.4},
        {6.29998, 6.34, 6.3},
        {6.29998, 6.30, 6.3},
        {6.29705, 6.39, 6.4},
        {0.399979, 0.45, 0.5},
        {3599.9, 3599.95, 3600.0},
        // Not this track's end: another, longer one's, or none at all.
        {6.29998, 6.41, 6.29998},
        {6.29998, 9.0, 6.29998},
        {6.29998, 3.0, 6.29998},
        {6.29998, 0.0, 6.29998},
    };
    for (const Case& c : cases) {
        LoudnessHistory h;
        h.add_frame(c.last_frame - 0.1, -23.0, -23.0, -20.0);
        h.add_frame(c.last_frame, -23.0, -23.0, -20.0);
        h.set_decoded_length(c.decoded);
        EXPECT_DOUBLE_EQ(h.duration(), c.length) << c.last_frame << " " << c.decoded;
    }
    // A history without frames has no length to refine.
    LoudnessHistory empty;
    empty.set_decoded_length(0.05);
    EXPECT_EQ(empty.duration(), 0.0);
}

// With the real ffmpeg: lengths between the meter's 100 ms steps.
TEST(LoudnessHistory, RealLengthsBetweenTheMetersStepsRoundToATenth) {
    struct Case {
        const char* seconds;
        int rate;
        double length;
    };
    const Case cases[] = {
        {"6.39", 48000, 6.4}, {"6.35", 48000, 6.4}, {"6.34", 48000, 6.3},
        {"6.31", 48000, 6.3}, {"6.39", 11025, 6.4}, {"0.45", 48000, 0.5},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path =
            dir.file(std::string(c.seconds) + "-" + std::to_string(c.rate) + ".wav");
        const process::Outcome made = process::run(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "aevalsrc=0.1*sin(2*PI*1000*t):s=" + std::to_string(c.rate) + ":d=" + c.seconds,
             path});
        const auto* done = std::get_if<process::Finished>(&made);
        ASSERT_TRUE(done && done->exit_status == 0) << path;
        const MeasurementResult r = analyze_audio(path);
        ASSERT_FALSE(r.failure) << path << ": " << r.failure->text;
        ASSERT_TRUE(r.history) << path;
        EXPECT_DOUBLE_EQ(r.history->duration(), c.length) << path;
    }
}

}  // namespace
}  // namespace quellaro
