// quellaro-scan and its --curves on files of several audio tracks, with the
// real ffmpeg on generated files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

// From `dir`, so that the File Path column holds the names as given.
ProgramRun scan(const TempDir& dir, const std::vector<std::string>& args) {
    return testing::scan(args, {.folder = dir.path().string()});
}

std::vector<std::string> lavfi(const std::string& source) {
    return {"-f", "lavfi", "-i", source};
}

std::string sine(const std::string& channels, double seconds) {
    return "aevalsrc=exprs=" + channels + ":s=48000:d=" + std::to_string(seconds);
}

const std::string TONE = "0.0707*sin(2*PI*1000*t)";

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A file with one audio track: the CSV record and the curve file are those
// of the build before tracks were told apart, byte for byte (written by it
// on these same generated files, kept in golden/).
TEST(ScanTracks, OneTrackFilesKeepTheirBytes) {
    TempDir dir;
    testing::make_with_ffmpeg(
        {"-f", "lavfi", "-i", sine(TONE + "|" + TONE, 2), "-c:a", "pcm_s16le"},
        dir.file("tone.wav"));
    testing::make_with_ffmpeg(concat({lavfi("testsrc=s=64x48:r=10:d=2"),
                                      lavfi(sine("0.2*sin(2*PI*440*t)", 2)),
                                      {"-map", "0", "-map", "1", "-c:v", "mpeg4", "-c:a", "aac"}}),
                              dir.file("clip.mp4"));
    const ProgramRun run = scan(dir, {"--curves", "curves", "tone.wav", "clip.mp4"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string golden = QUELLARO_SCAN_GOLDEN;
    EXPECT_EQ(run.out, testing::read_bytes(golden + "/scan.csv"));
    for (const char* curve : {"tone.wav.csv", "clip.mp4.csv"})
        EXPECT_EQ(testing::read_bytes(dir.file(std::string("curves/") + curve)),
                  testing::read_bytes(golden + "/" + curve))
            << curve;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("curves")), fs::directory_iterator()),
              2);
}

std::vector<std::string> lines_of(const std::string& csv) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end = csv.find("\r\n"); end != std::string::npos; end = csv.find("\r\n", start)) {
        out.push_back(csv.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// A record per track, the path the file's, the name the track's; a curve
// per track; a file without audio says so; dual mono moves mono tracks alone.
TEST(ScanTracks, EveryTrackARecordAndACurve) {
    TempDir dir;
    const std::string front = "0.1292*sin(2*PI*1000*t)";
    testing::make_with_ffmpeg(
        concat({lavfi(sine(TONE + "|" + TONE, 2)),
                lavfi(sine(front + "|" + front + "|" + front + "|0|0|0", 2) + ":c=5.1"),
                {"-map", "0", "-map", "1", "-c:a", "flac", "-metadata:s:a:1", "language=eng"}}),
        dir.file("film.mkv"));
    testing::make_with_ffmpeg(
        concat({lavfi("testsrc=s=64x48:r=10:d=2"),
                lavfi(sine(TONE + "|" + TONE, 2)),
                lavfi(sine("0.1*sin(2*PI*1000*t)", 2)),
                {"-map", "0", "-map", "1", "-map", "2", "-c:v", "mpeg4", "-c:a", "aac"}}),
        dir.file("clip.mp4"));
    std::vector<std::string> four;
    for (const char* a : {"0.3", "0.1", "0.2", "0.05"}) {
        const auto in = lavfi(sine(std::string(a) + "*sin(2*PI*1000*t)", 2));
        four.insert(four.end(), in.begin(), in.end());
    }
    for (const char* map : {"0", "1", "2", "3"}) four.insert(four.end(), {"-map", map});
    four.insert(four.end(), {"-c:a", "pcm_s24le"});
    testing::make_with_ffmpeg(four, dir.file("four mono.mkv"));
    testing::make_video_without_audio(dir.file("silent film.mp4"));

    const ProgramRun run = scan(
        dir, {"--curves", "curves", "film.mkv", "clip.mp4", "four mono.mkv", "silent film.mp4"});
    EXPECT_EQ(run.status, 1) << run.err;  // the file without audio
    const std::vector<std::string> expected = {
        "\xEF\xBB\xBF"
        "File Name,File Path,LUFS,TP,LRA,Error",
        "clip.mp4 \u00B7 1/2 stereo,clip.mp4,-23.0,-22.1,0.0,",
        "clip.mp4 \u00B7 2/2 mono,clip.mp4,-23.1,-19.1,0.0,",
        "film.mkv \u00B7 1/2 stereo,film.mkv,-23.0,-23.0,0.0,",
        "film.mkv \u00B7 2/2 5.1 eng,film.mkv,-16.0,-17.8,0.0,",
        "four mono.mkv \u00B7 1/4 mono,four mono.mkv,-13.5,-10.5,0.0,",
        "four mono.mkv \u00B7 2/4 mono,four mono.mkv,-23.0,-20.0,0.0,",
        "four mono.mkv \u00B7 3/4 mono,four mono.mkv,-17.0,-14.0,0.0,",
        "four mono.mkv \u00B7 4/4 mono,four mono.mkv,-29.0,-26.0,0.0,",
        "silent film.mp4,silent film.mp4,,,,No audio track",
    };
    EXPECT_EQ(lines_of(run.out), expected) << run.out;
    std::vector<std::string> curves;
    for (const auto& entry : fs::directory_iterator(dir.file("curves")))
        curves.push_back(entry.path().filename().string());
    std::sort(curves.begin(), curves.end());
    EXPECT_EQ(curves,
              (std::vector<std::string>{"clip.mp4.track1.csv", "clip.mp4.track2.csv",
                                        "film.mkv.track1.csv", "film.mkv.track2.csv",
                                        "four mono.mkv.track1.csv", "four mono.mkv.track2.csv",
                                        "four mono.mkv.track3.csv", "four mono.mkv.track4.csv"}));
    // Each curve is its own track's: the loudest mono track's momentary
    // level stands in its curve alone.
    EXPECT_NE(testing::read_bytes(dir.file("curves/four mono.mkv.track1.csv")).find(",-13.5\r\n"),
              std::string::npos);
    EXPECT_EQ(testing::read_bytes(dir.file("curves/four mono.mkv.track2.csv")).find(",-13.5\r\n"),
              std::string::npos);

    // Dual mono: +3.0 on the mono tracks, nothing on the others.
    const ProgramRun dual = scan(dir, {"--dual-mono", "four mono.mkv", "film.mkv"});
    EXPECT_EQ(dual.status, 0) << dual.err;
    const std::vector<std::string> dual_lines = lines_of(dual.out);
    ASSERT_EQ(dual_lines.size(), 7u) << dual.out;
    EXPECT_EQ(dual_lines[1], expected[3]);
    EXPECT_EQ(dual_lines[2], expected[4]);
    EXPECT_EQ(dual_lines[3], "four mono.mkv \u00B7 1/4 mono,four mono.mkv,-10.5,-10.5,0.0,");
    EXPECT_EQ(dual_lines[6], "four mono.mkv \u00B7 4/4 mono,four mono.mkv,-26.0,-26.0,0.0,");
}

}  // namespace
}  // namespace quellaro
