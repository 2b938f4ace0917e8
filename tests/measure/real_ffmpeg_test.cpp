// analyze_audio against the real ffmpeg on audio generated for the test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::TempDir;

// The tool prints one digit after the point.
constexpr double PRINTED = 0.051;

TEST(RealFfmpeg, SineAtMinus23DbfsReadsMinus23Lufs) {
    TempDir dir;
    const std::string path = dir.file("sine -23.wav");
    testing::make_tone(path, 20.0, 0.0707);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.integrated_lufs && r.true_peak && r.lra);
    EXPECT_NEAR(*r.integrated_lufs, -23.0, PRINTED);
    EXPECT_NEAR(*r.true_peak, -23.0, PRINTED);
    EXPECT_EQ(*r.lra, 0.0);
}

TEST(RealFfmpeg, ProgressRisesThroughALongFileToFull) {
    TempDir dir;
    const std::string path = dir.file("long.wav");
    testing::make_tone(path, 600.0, 0.0707);
    std::vector<double> seen;
    MeasureOptions options;
    options.on_progress = [&](double f) { seen.push_back(f); };
    const MeasurementResult r = analyze_audio(path, options);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_NEAR(*r.integrated_lufs, -23.0, PRINTED);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_GT(seen.front(), 0.0);
    EXPECT_LT(seen[seen.size() - 2], 1.0);
    EXPECT_EQ(seen.back(), 1.0);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << i;
}

TEST(RealFfmpeg, TruePeakFollowsTheAmplitude) {
    TempDir dir;
    for (const double amplitude : {0.5, 0.25, 0.9}) {
        const std::string path = dir.file("tone " + std::to_string(amplitude) + ".wav");
        testing::make_tone(path, 2.0, amplitude, 997.0);
        const MeasurementResult r = analyze_audio(path);
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_TRUE(r.true_peak) << amplitude;
        // 16-bit samples and the meter's oversampling leave a little room.
        EXPECT_NEAR(*r.true_peak, 20.0 * std::log10(amplitude), 0.2) << amplitude;
    }
}

TEST(RealFfmpeg, SilenceHasNoTruePeakButIsMeasured) {
    TempDir dir;
    // The name also shows that such a path reaches the tool as one argument.
    const std::string path = dir.file("stille $(x) [exec y] 'q\" 静寂.wav");
    testing::make_tone(path, 3.0, 0.0);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FALSE(r.true_peak);  // printed as -inf
    EXPECT_EQ(r.integrated_lufs, -70.0);
    EXPECT_EQ(r.lra, 0.0);
}

TEST(RealFfmpeg, VeryShortFileStillGetsTheValueForm) {
    TempDir dir;
    const std::string path = dir.file("短い clip.wav");
    testing::make_tone(path, 0.2, 0.0707);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.integrated_lufs, -70.0);
    EXPECT_TRUE(r.true_peak);
    EXPECT_TRUE(r.lra);
}

TEST(RealFfmpeg, UnreadableMediaIsAnFfmpegError) {
    TempDir dir;
    const std::string text = dir.write("x.wav", "This is plain text, not audio.\n");
    const std::string video = dir.file("no audio.mp4");
    testing::make_video_without_audio(video);
    for (const std::string& path : {text, video}) {
        const MeasurementResult r = analyze_audio(path);
        EXPECT_EQ(r.error, std::string(TEXT_FFMPEG_ERROR)) << path;
        EXPECT_FALSE(r.integrated_lufs || r.true_peak || r.lra);
    }
}

// Relative names that ffmpeg would take for protocols: "pipe:0" reads the
// program's standard input, "subfile" and "concat" other files. Each file here
// has its own level, so a value read from anything else shows.
TEST(RealFfmpeg, RelativeNamesThatLookLikeProtocolsAreMeasuredAsFiles) {
    TempDir dir;
    testing::make_tone(dir.file("a.wav"), 3.0, 0.5);
    const std::vector<std::string> names = {"pipe:0.wav", "file:x.wav", "concat:a.wav|a.wav",
                                            "subfile,,start,0,end,100,,:a.wav"};
    std::vector<double> amplitudes;
    for (size_t i = 0; i < names.size(); ++i) {
        amplitudes.push_back(0.0707 / static_cast<double>(i + 2));
        testing::make_tone(dir.file(names[i]), 3.0, amplitudes.back());
    }
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::vector<MeasurementResult> results;
    for (const std::string& name : names) results.push_back(analyze_audio(name));
    std::filesystem::current_path(old);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_FALSE(results[i].error) << *results[i].error;
        ASSERT_TRUE(results[i].true_peak);
        EXPECT_NEAR(*results[i].true_peak, 20.0 * std::log10(amplitudes[i]), PRINTED);
    }
}

}  // namespace
}  // namespace quellaro
