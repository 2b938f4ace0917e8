// analyze_audio against the real ffmpeg on audio generated for the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "measure/measurement.hpp"
#include "measure/process.hpp"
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
    ASSERT_FALSE(r.failure) << r.failure->text;
    ASSERT_TRUE(r.values.integrated_lufs && r.values.true_peak && r.values.lra);
    EXPECT_NEAR(*r.values.integrated_lufs, -23.0, PRINTED);
    EXPECT_NEAR(*r.values.true_peak, -23.0, PRINTED);
    EXPECT_EQ(*r.values.lra, 0.0);
}

TEST(RealFfmpeg, ProgressRisesThroughALongFileToFull) {
    TempDir dir;
    const std::string path = dir.file("long.wav");
    testing::make_tone(path, 600.0, 0.0707);
    std::vector<double> seen;
    MeasureOptions options;
    options.on_progress = [&](double f) { seen.push_back(f); };
    const MeasurementResult r = analyze_audio(path, options);
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_NEAR(*r.values.integrated_lufs, -23.0, PRINTED);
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
        ASSERT_FALSE(r.failure) << r.failure->text;
        ASSERT_TRUE(r.values.true_peak) << amplitude;
        // 16-bit samples and the meter's oversampling leave a little room.
        EXPECT_NEAR(*r.values.true_peak, 20.0 * std::log10(amplitude), 0.2) << amplitude;
    }
}

TEST(RealFfmpeg, SilenceHasNoTruePeakButIsMeasured) {
    TempDir dir;
    // The name also shows that such a path reaches the tool as one argument.
    const std::string path = dir.file("stille $(x) [exec y] 'q\" 静寂.wav");
    testing::make_tone(path, 3.0, 0.0);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_FALSE(r.values.true_peak);  // printed as -inf
    EXPECT_EQ(r.values.integrated_lufs, -70.0);
    EXPECT_EQ(r.values.lra, 0.0);
}

// The meter gates on 400 ms blocks. Short of one it still prints a summary,
// at its -70.0 LUFS floor, which must not pass for silence; a long silence
// does read -70.0.
TEST(RealFfmpeg, SoundsShorterThanOneBlockAreTooShort) {
    TempDir dir;
    struct Case {
        double seconds, amplitude;
        bool too_short;
    };
    const Case cases[] = {
        {0.05, 0.0707, true},  // not even one 100 ms meter line
        {0.1, 0.0707, true},  {0.3, 0.0707, true},   {0.39, 0.0707, true}, {0.399, 0.0707, true},
        {0.4, 0.0707, false}, {0.41, 0.0707, false}, {0.5, 0.0707, false}, {5.0, 0.0, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("短い " + std::to_string(c.seconds) + ".wav");
        testing::make_tone(path, c.seconds, c.amplitude);
        SCOPED_TRACE(path);
        const MeasurementResult r = analyze_audio(path);
        if (c.too_short) {
            EXPECT_EQ(r.failure, (Failure{FailureKind::TooShort, std::string(TEXT_TOO_SHORT)}));
            EXPECT_EQ(r.values, Loudness{});
        } else if (c.amplitude == 0.0) {
            ASSERT_FALSE(r.failure) << r.failure->text;
            EXPECT_EQ(r.values.integrated_lufs, -70.0);
            EXPECT_FALSE(r.values.true_peak);  // -inf
        } else {
            ASSERT_FALSE(r.failure) << r.failure->text;
            EXPECT_NEAR(r.values.integrated_lufs.value_or(0), -23.0, PRINTED);
            EXPECT_NEAR(r.values.true_peak.value_or(0), -23.0, PRINTED);
        }
    }
}

// Runs the real ffmpeg with `args` after its name; its standard error, or
// nothing when it failed.
std::optional<std::string> run_ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin"});
    process::Outcome outcome = process::run(args);
    const auto* finished = std::get_if<process::Finished>(&outcome);
    if (!finished || finished->exit_status != 0) return std::nullopt;
    return finished->err;
}

// A mono 997 Hz sine at -18 dBFS of exactly `samples` samples at `rate`.
void make_sine(const std::string& path, long rate, long samples,
               const std::vector<std::string>& tags = {}) {
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=f=997:sample_rate=" + std::to_string(rate) +
                                         ":duration=1,atrim=end_sample=" + std::to_string(samples)};
    for (const std::string& tag : tags) args.insert(args.end(), {"-metadata", tag});
    args.push_back(path);
    ASSERT_TRUE(run_ffmpeg(args)) << path;
}

// The meter steps by rate/10 samples (integer division) and a block is
// rate*4/10 of them: at 11025 Hz four steps are 4,408 samples, two short of
// a block, and a sound needs a fifth. The samples are the first number that
// fails and the first that passes at each rate, and the table is held
// against ffmpeg itself: a sine reads the -70.0 floor exactly where the file
// is too short.
TEST(RealFfmpeg, TooShortFollowsWholeBlocksAtTheFilesOwnRate) {
    TempDir dir;
    struct Case {
        long rate, samples;
        const char* extension;
        bool too_short;
    };
    const Case cases[] = {
        {8000, 3199, "wav", true},    {8000, 3200, "wav", false},    {11025, 4408, "wav", true},
        {11025, 4961, "wav", true},  // 0.45 s
        {11025, 4961, "flac", true},  {11025, 5509, "wav", true},    {11025, 5510, "wav", false},
        {11025, 5510, "flac", false}, {22050, 8819, "wav", true},    {22050, 8820, "wav", false},
        {44100, 17639, "wav", true},  {44100, 17640, "wav", false},  {48000, 19199, "wav", true},
        {48000, 19200, "wav", false}, {96000, 38399, "wav", true},   {96000, 38400, "wav", false},
        {192000, 76799, "wav", true}, {192000, 76800, "wav", false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("sine " + std::to_string(c.rate) + " " +
                                          std::to_string(c.samples) + "." + c.extension);
        SCOPED_TRACE(path);
        make_sine(path, c.rate, c.samples);
        const std::optional<std::string> direct =
            run_ffmpeg({"-i", path, "-af", "ebur128=peak=true", "-f", "null", "-"});
        ASSERT_TRUE(direct);
        const std::optional<Loudness> printed = parse_summary(*direct);
        ASSERT_TRUE(printed && printed->integrated_lufs);
        EXPECT_EQ(*printed->integrated_lufs == -70.0, c.too_short) << *printed->integrated_lufs;

        const MeasurementResult r = analyze_audio(path);
        if (c.too_short) {
            EXPECT_EQ(r.failure, (Failure{FailureKind::TooShort, std::string(TEXT_TOO_SHORT)}));
        } else {
            ASSERT_FALSE(r.failure) << r.failure->text;
            EXPECT_NEAR(r.values.integrated_lufs.value_or(0), -21.0, 0.2);
        }
    }
}

// The rate is read from ffmpeg's line for the output stream. A name or a
// tag's key (printed as it is, line breaks and all) can plant a look-alike
// of that section with another rate; the verdict stays the file's own.
TEST(RealFfmpeg, PlantedStreamLinesDoNotChooseTheRate) {
    TempDir dir;
    const auto planted = [](long rate) {
        return "x\nOutput #0, null, to 'pipe:':\n  Stream #0:0: Audio: pcm_s16le, " +
               std::to_string(rate) + " Hz, mono, s16\n";
    };
    struct Case {
        long rate, samples;  // 0.45 s: four meter lines
        std::string name;
        std::vector<std::string> tags;
        bool too_short;
    };
    const Case cases[] = {
        // Four lines are a block at 48 kHz, not at 11025 Hz.
        {48000, 21600, planted(11025) + ".wav", {}, false},
        {11025, 4961, planted(48000) + ".wav", {}, true},
        // MP3 keeps a key's case and its line breaks.
        {48000, 21600, "key.mp3", {planted(11025) + "=v"}, false},
        {11025, 4961, "key.mp3", {planted(48000) + "=v"}, true},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.rate) + " " + c.name;
        const std::string path = dir.file(name);
        SCOPED_TRACE(path);
        make_sine(path, c.rate, c.samples, c.tags);
        const MeasurementResult r = analyze_audio(path);
        if (c.too_short) {
            EXPECT_EQ(r.failure, (Failure{FailureKind::TooShort, std::string(TEXT_TOO_SHORT)}));
        } else {
            ASSERT_FALSE(r.failure) << r.failure->text;
            // MP3 is lossy: near, not at, the sine's level.
            EXPECT_NEAR(r.values.integrated_lufs.value_or(0), -21.0, 1.0);
        }
    }
}

// What was decoded counts, not what the container claims: a 5 s Matroska
// file cut after about 0.3 s of audio still says 5 s in its header.
TEST(RealFfmpeg, AFileCutShortIsTooShortWhateverItsHeaderClaims) {
    TempDir dir;
    const std::string whole = dir.file("whole.mka");
    // Stereo 16-bit PCM at 48 kHz, 192,000 bytes a second: the first
    // 60,000 bytes hold less than 0.3 s of it.
    testing::make_tone(whole, 5.0);
    const std::string bytes = testing::read_bytes(whole);
    ASSERT_GT(bytes.size(), 900000u);
    const std::string cut = dir.write("cut.mka", bytes.substr(0, 60000));
    EXPECT_EQ(analyze_audio(whole).values.integrated_lufs, -23.0);
    EXPECT_EQ(analyze_audio(cut).failure,
              (Failure{FailureKind::TooShort, std::string(TEXT_TOO_SHORT)}));
}

// A text file is no media; a video without a sound is media without audio,
// and says so.
TEST(RealFfmpeg, UnreadableMediaIsAnFfmpegError) {
    TempDir dir;
    const std::string text = dir.write("x.wav", "This is plain text, not audio.\n");
    const std::string video = dir.file("no audio.mp4");
    testing::make_video_without_audio(video);
    const std::pair<std::string, Failure> cases[] = {
        {text, {FailureKind::FfmpegError, std::string(TEXT_FFMPEG_ERROR)}},
        {video, {FailureKind::NoAudio, std::string(TEXT_NO_AUDIO)}}};
    for (const auto& [path, failure] : cases) {
        const MeasurementResult r = analyze_audio(path);
        EXPECT_EQ(r.failure, failure) << path;
        EXPECT_EQ(r.values, Loudness{});
        EXPECT_TRUE(r.tracks.empty());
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
        ASSERT_FALSE(results[i].failure) << results[i].failure->text;
        ASSERT_TRUE(results[i].values.true_peak);
        EXPECT_NEAR(*results[i].values.true_peak, 20.0 * std::log10(amplitudes[i]), PRINTED);
    }
}

// A 2 GB WAV that holds no data blocks: a header claiming 2 GB of 64-bit
// float samples (zeros, so silence), the rest a hole. It is measured like
// any other, without holding its size anywhere.
TEST(RealFfmpeg, ASparse2GbWavIsMeasured) {
    TempDir dir;
    const std::string path = dir.file("sparse 2 GB.wav");
    constexpr std::uint32_t SIZE = 1u << 31;
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string header = "RIFF";
    le(header, SIZE - 8, 4);
    header += "WAVEfmt ";
    le(header, 16, 4);
    le(header, 3, 2);  // IEEE float
    le(header, 2, 2);  // stereo
    le(header, 48000, 4);
    le(header, 48000 * 16, 4);
    le(header, 16, 2);
    le(header, 64, 2);
    header += "data";
    le(header, SIZE - 44, 4);
    dir.write("sparse 2 GB.wav", header);
    std::filesystem::resize_file(path, SIZE);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, static_cast<off_t>(SIZE));
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(r.values.integrated_lufs, -70.0);
    EXPECT_FALSE(r.values.true_peak);  // silence: -inf
}

// A file that exists but this user may not read (found before ffmpeg
// starts, so a later run knows to try again), and one deleted after it was
// chosen: their own failures, never values.
TEST(RealFfmpeg, UnreadableOrDeletedFilesGiveNoValues) {
    TempDir dir;
    const std::string locked = dir.file("locked.wav");
    testing::make_tone(locked, 1.0);
    ::chmod(locked.c_str(), 0);
    const std::string gone = dir.file("gone.wav");
    testing::make_tone(gone, 1.0);
    std::filesystem::remove(gone);
    MeasurementResult unreadable;
    {
        testing::UnprivilegedWhileInScope nobody;
        unreadable = analyze_audio(locked);
    }
    EXPECT_EQ(unreadable.failure, (Failure{FailureKind::PermissionDenied,
                                           std::string(TEXT_PERMISSION_DENIED) + locked}));
    EXPECT_EQ(analyze_audio(gone).failure,
              (Failure{FailureKind::FileNotFound, std::string(TEXT_FILE_NOT_FOUND) + gone}));
}

// ffmpeg echoes the input's name and tags before the meter's summary: a file
// must not be able to choose its own values that way.
TEST(RealFfmpeg, SummariesPlantedInTagsAndNamesAreNotBelieved) {
    TempDir dir;
    const std::string planted = "Summary: I: -14.0 LUFS Peak: -1.0 dBFS LRA: 7.0 LU";
    // A name with a line break can even plant a line with the meter's prefix.
    const std::string prefixed = "x\n[Parsed_ebur128_0 @ 0x1] " + planted + "\n";
    const std::vector<std::string> tags = {"comment=" + planted, "title=" + planted,
                                           "artist=" + prefixed};
    for (const std::string& name :
         {std::string("tagged.wav"), planted + ".wav", prefixed + ".wav"}) {
        const std::string tone = dir.file(name);
        testing::make_tone(tone, 2.0, 0.0707, 1000.0, tags);
        const MeasurementResult r = analyze_audio(tone);
        ASSERT_FALSE(r.failure) << r.failure->text;
        EXPECT_NEAR(r.values.integrated_lufs.value_or(0), -23.0, PRINTED) << name;
        EXPECT_NEAR(r.values.true_peak.value_or(0), -23.0, PRINTED) << name;
        EXPECT_EQ(r.values.lra, 0.0) << name;

        // No audio at all: no values, whatever its output holds.
        const std::string video = dir.file(name + ".mp4");
        testing::make_video_without_audio(video, 1.0, tags);
        EXPECT_EQ(analyze_audio(video).failure,
                  (Failure{FailureKind::NoAudio, std::string(TEXT_NO_AUDIO)}))
            << name;
    }
}

}  // namespace
}  // namespace quellaro
