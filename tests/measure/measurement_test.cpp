// analyze_audio with the fake ffmpeg on PATH: what the real tool cannot be
// made to do.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measure/measurement.hpp"
#include "measure/threads.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::FakeFfmpegOnPath;
using testing::TempDir;

const std::string SUMMARY =
    "[Parsed_ebur128_0 @ 0x1] Summary:\n\n"
    "  Integrated loudness:\n    I:         -18.5 LUFS\n    Threshold: -28.5 LUFS\n\n"
    "  Loudness range:\n    LRA:         6.5 LU\n    Threshold: -38.5 LUFS\n\n"
    "  True peak:\n    Peak:       -1.5 dBFS\n";

// An input file whose run of the fake follows `directives` and prints
// `err_text` on standard error.
std::string input_with(const TempDir& dir, const std::string& name, const std::string& directives,
                       const std::string& err_text) {
    dir.write(name + ".fake", directives + "\n---\n" + err_text);
    return dir.write(name, "");
}

std::vector<std::string> expected_argv(const std::string& path) {
    return {"ffmpeg",
            "-i",
            path,
            "-vn",
            "-map_metadata",
            "-1",
            "-threads",
            std::to_string(analysis_thread_count().threads),
            "-af",
            "ebur128=peak=true",
            "-f",
            "null",
            "-"};
}

// The measuring run: the one-track command, then its listing output, named
// afresh for each run.
void expect_measuring_argv(const std::vector<std::string>& run, const std::string& path) {
    const std::vector<std::string> command = expected_argv(path);
    ASSERT_EQ(run.size(), command.size() + 11);
    EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 13), command);
    const std::vector<std::string> listing = {
        "-map", "0:a?", "-map_metadata", "-1", "-c", "copy", "-t", "0", "-f", "null"};
    EXPECT_EQ(std::vector<std::string>(run.begin() + 13, run.end() - 1), listing);
    const std::string& name = run.back();
    EXPECT_EQ(name.size(), 41u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos) << name;
}

void expect_values(const MeasurementResult& r, std::optional<double> lufs,
                   std::optional<double> peak, std::optional<double> lra) {
    EXPECT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(r.values, (Loudness{lufs, peak, lra}));
}

TEST(AnalyzeAudio, PassesEachArgumentUnchanged) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    const std::vector<std::string> names = {
        "plain.wav",
        "two  blanks and\ttab.mp3",
        "quote\"s and 'single' \\back\\slash\\.flac",
        "$(touch pwned) `id` ${HOME}.wav",
        "[exec rm -rf x] {braced} ;|&.ogg",
        "日本語の名前 Ωμέγα ملف.m4a",
        "-starts with dash.wav",
        "*?.wav",
    };
    for (const std::string& name : names) {
        const std::string path = dir.write(name, "");
        const MeasurementResult r = analyze_audio(path);
        expect_values(r, -23.0, -23.0, 0.0);  // the fake's plain summary
    }
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) expect_measuring_argv(runs[i], dir.file(names[i]));
    // No two runs share a listing's name.
    EXPECT_NE(runs[0].back(), runs[1].back());
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

// The file test takes the path as received; ffmpeg gets it behind "./", so a
// name that looks like one of its protocols is still read as a file.
TEST(AnalyzeAudio, RelativePathGoesBehindDotSlash) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    fs::create_directory(dir.path() / "sub dir");
    const std::vector<std::string> relative = {"sub dir/a b.wav", "./sub dir/../sub dir/a b.wav",
                                               "pipe:0.wav", "file:x.wav", "-i.wav"};
    for (const std::string& path : relative) {
        if (!fs::exists(dir.path() / path)) input_with(dir, path, "meter 10", SUMMARY);
    }
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    std::vector<MeasurementResult> results;
    for (const std::string& path : relative) results.push_back(analyze_audio(path));
    fs::current_path(old);
    for (const MeasurementResult& r : results) expect_values(r, -18.5, -1.5, 6.5);
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), relative.size());
    for (size_t i = 0; i < relative.size(); ++i) expect_measuring_argv(runs[i], "./" + relative[i]);
}

TEST(AnalyzeAudio, NoRegularFileMeansNotFoundAndNoChild) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    fs::create_directory(dir.path() / "folder.wav");
    fs::create_symlink(dir.file("gone.wav"), dir.path() / "dangling.wav");
    fs::create_symlink(dir.file("folder.wav"), dir.path() / "to folder.wav");
    fs::create_symlink("loop.wav", dir.path() / "loop.wav");
    fs::create_symlink("/dev/zero", dir.path() / "device.wav");
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {
             dir.file("missing.wav"),
             dir.file("folder.wav"),
             dir.file("dangling.wav"),
             dir.file("to folder.wav"),
             dir.file("loop.wav"),
             dir.file("device.wav"),
             fifo,
             dir.file("missing dir/x.wav"),
             std::string(),
             dir.file("nul") + std::string(1, '\0') + ".wav",
         }) {
        const MeasurementResult r = analyze_audio(path);
        EXPECT_EQ(r.failure, (Failure{FailureKind::FileNotFound, "File not found: " + path}));
        EXPECT_EQ(r.values, Loudness{});
    }
    EXPECT_TRUE(fake.runs().empty());
    EXPECT_FALSE(fs::exists(fake.argv_log()));

    // A link to a regular file is followed (the fake prints its plain summary).
    fs::create_symlink(dir.write("real.wav", ""), dir.path() / "link.wav");
    expect_values(analyze_audio(dir.file("link.wav")), -23.0, -23.0, 0.0);
    ASSERT_EQ(fake.runs().size(), 1u);
    EXPECT_EQ(fake.runs()[0][2], dir.file("link.wav"));
}

TEST(AnalyzeAudio, ExitStatusAndSummaryDecideTheForm) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    struct Case {
        int status;
        std::string err;
        std::optional<Failure> error;  // else the value form below
        std::optional<double> lufs, peak, lra;
    };
    const Failure too_short{FailureKind::TooShort, std::string(TEXT_TOO_SHORT)};
    const Failure ffmpeg_error{FailureKind::FfmpegError, std::string(TEXT_FFMPEG_ERROR)};
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {0, "", too_short, none, none, none},
        {0, "Stream mapping:\n  I: -5 LUFS Peak: -1 dBFS LRA: 1 LU\n", too_short, none, none, none},
        {0, "summary: I: -5 LUFS\n", too_short, none, none, none},
        {1, "", ffmpeg_error, none, none, none},
        {1, "x.wav: Invalid data found when processing input\n", ffmpeg_error, none, none, none},
        {187, "Output file #0 does not contain any stream\n", ffmpeg_error, none, none, none},
        // A run that failed is an error whatever its output holds: a name
        // with a line break could plant the meter's prefix in it.
        {1, SUMMARY, ffmpeg_error, none, none, none},
        {255, "Error while filtering\n" + SUMMARY + "Conversion failed!\n", ffmpeg_error, none,
         none, none},
        {0, "[Parsed_ebur128_0 @ 0x1] Summary:\n  nothing\n", none, none, none, none},
        {0, "[Parsed_ebur128_0 @ 0x1] Summary:\n  Peak: -inf dBFS\n  I: -70.0 LUFS\n", none, -70.0,
         none, none},
        // Only the meter's own line counts; a tag echoed before it is no summary.
        {0, "    comment : Summary: I: -14.0 LUFS Peak: -1.0 dBFS LRA: 7.0 LU\n", too_short, none,
         none, none},
        {0, "[x] Summary:\n  I: -5 LUFS\n", too_short, none, none, none},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // A second of the meter's lines first, as a file long enough to
        // measure gives, so that the status and the summary decide alone.
        const std::string path =
            input_with(dir, "case" + std::to_string(i) + ".wav",
                       "exit " + std::to_string(c.status) + "\nmeter 10", c.err);
        const MeasurementResult r = analyze_audio(path);
        SCOPED_TRACE("case " + std::to_string(i));
        if (c.error) {
            EXPECT_EQ(r.failure, c.error);
            EXPECT_EQ(r.values, Loudness{});
        } else {
            expect_values(r, c.lufs, c.peak, c.lra);
        }
    }
}

// The meter logs a line per 100 ms of audio and still prints a summary, at
// its -70.0 LUFS floor, when it never completed a 400 ms block; those runs
// are too short, whatever duration the container claims.
TEST(AnalyzeAudio, TooShortUnlessTheMeterCompletedA400msBlock) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    const std::string floor_summary =
        "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -70.0 "
        "LUFS\n    Threshold:   0.0 LUFS\n\n  Loudness range:\n    LRA:         0.0 LU\n\n"
        "  True peak:\n    Peak:       -5.9 dBFS\n";
    struct Case {
        const char* name;
        std::string directives, err;
        bool too_short;
    };
    const Case cases[] = {
        {"under_100ms_no_meter_line", "meter 0", floor_summary, true},
        {"three_lines", "meter 3", floor_summary, true},
        {"four_lines_close_the_block", "meter 4", SUMMARY, false},
        // The whole shape of the real output, with its "Duration:" line.
        {"claims_5s_holds_0.3s", "frames 3\nduration 00:00:05.00", "", true},
        {"claims_0.3s_holds_0.5s", "frames 5\nduration 00:00:00.30", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeasurementResult r =
            analyze_audio(input_with(dir, std::string(c.name) + ".wav", c.directives, c.err));
        if (c.too_short) {
            EXPECT_EQ(r.failure, (Failure{FailureKind::TooShort, std::string(TEXT_TOO_SHORT)}));
            EXPECT_EQ(r.values, Loudness{});
        } else {
            EXPECT_FALSE(r.failure) << r.failure->text;
            EXPECT_TRUE(r.values.integrated_lufs);
        }
    }
}

TEST(AnalyzeAudio, SurvivesFloodsAndInvalidBytes) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    // Tens of MB on both streams at once, then invalid UTF-8 right around
    // the summary's values.
    const std::string path =
        input_with(dir, "flood.wav", "stdout 24000000\nstderr 24000000\nmeter 10",
                   "\xff\xfe\xc3\n[Parsed_ebur128_0 @ 0x1] Summary:\xe2\x82\n "
                   " I:  \t-18.5 LUFS\xf0\x9f\n\xed\xa0\x80Peak: -1.5 "
                   "dBFS\xc0\xaf\n  LRA:  6.5 LU\xf4\x90\x80\x80\xff");
    expect_values(analyze_audio(path), -18.5, -1.5, 6.5);
}

TEST(AnalyzeAudio, ReportsProgressFromTheToolsOwnOutput) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    struct Case {
        const char* name;
        std::string directives;
        bool rises;  // values below 1 come before the end
    };
    // 20 s of audio over about a second; an unknown duration gives nothing
    // until the end.
    const Case cases[] = {
        {"known_duration", "frames 200\nframe_pause 5", true},
        {"unknown_duration", "frames 200\nframe_pause 5\nduration N/A", false},
        {"no_output", "exit 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = input_with(dir, std::string(c.name) + ".wav", c.directives, "");
        std::vector<double> seen;
        MeasureOptions options;
        options.on_progress = [&](double f) { seen.push_back(f); };
        const auto began = std::chrono::steady_clock::now();
        analyze_audio(path, options);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 1.0);
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
        EXPECT_GT(seen.front(), 0.0);
        EXPECT_EQ(seen.size() > 1, c.rises);
        // Far fewer calls than the meter's 200 lines: at most one per 50 ms,
        // however long a loaded machine stretched the run, and the last.
        EXPECT_LT(seen.size(), 200u);
        EXPECT_LE(seen.size(), 2 + static_cast<size_t>(took / std::chrono::milliseconds(50)));
    }
}

TEST(AnalyzeAudio, HalfAGigabyteOfDiagnosticsStillEndsInTheSummary) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    // The summary after 500 MB of other output is found; without it the run
    // is too short, never a failure to hold the text.
    const std::string with_summary =
        input_with(dir, "long.wav", "stderr 500000000\nmeter 10", "\n" + SUMMARY);
    expect_values(analyze_audio(with_summary), -18.5, -1.5, 6.5);
    const std::string without = input_with(dir, "noise.wav", "stderr 500000000", "");
    EXPECT_EQ(analyze_audio(without).failure,
              (Failure{FailureKind::TooShort, std::string(TEXT_TOO_SHORT)}));
}

TEST(AnalyzeAudio, NothingOnPathGivesNotFoundText) {
    TempDir empty;
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    TempDir dir;
    const MeasurementResult r = analyze_audio(dir.write("x.wav", ""));
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.failure,
              (Failure{FailureKind::FfmpegNotFound,
                       "ffmpeg not found. Place ffmpeg.exe in the same folder or add to PATH."}));
    EXPECT_EQ(r.values, Loudness{});
}

TEST(AnalyzeAudio, UnrunnableFfmpegOnPathGivesThePlatformsMessage) {
    TempDir bin;
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    TempDir dir;
    const std::string input = dir.write("x.wav", "");

    // Found on PATH but without execute permission: the search reports the
    // permission problem rather than "not found".
    const std::string tool = bin.write("ffmpeg", "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0644);
    const MeasurementResult denied = analyze_audio(input);
    ::chmod(tool.c_str(), 0755);
    bin.write("ffmpeg", "just text\n");
    const MeasurementResult bad_format = analyze_audio(input);
    ::setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(denied.failure, (Failure{FailureKind::Other, std::strerror(EACCES)}));
    EXPECT_EQ(bad_format.failure, (Failure{FailureKind::Other, std::strerror(ENOEXEC)}));
}

TEST(AnalysisThreadCount, OnePerLogicalProcessor) {
    const std::pair<unsigned, ThreadCount> cases[] = {
        {0, {4, 4}}, {1, {1, 1}}, {2, {2, 2}},    {3, {3, 3}},
        {4, {4, 4}}, {8, {8, 8}}, {16, {16, 16}}, {17, {17, 17}},
    };
    for (const auto& [reported, expected] : cases) {
        const ThreadCount got = thread_count_for(reported);
        EXPECT_EQ(got.processors, expected.processors) << reported;
        EXPECT_EQ(got.threads, expected.threads) << reported;
    }
}

}  // namespace
}  // namespace quellaro
