// Which ffmpeg runs, seen from a copy of a small program placed in a folder
// the test controls; and stopping a run as the program ends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::FakeFfmpegOnPath;
using testing::TempDir;

// A copy of the probe in a folder whose name needs care of its own.
class Probe {
  public:
    Probe() : folder_(dir_.path() / "prog dir 日本 $(x) [exec y]") {
        fs::create_directory(folder_);
        fs::copy_file(QUELLARO_MEASURE_PROBE, folder_ / "probe");
    }
    fs::path beside(const std::string& name) const { return folder_ / name; }
    std::string ffmpeg_exe() const { return beside("ffmpeg.exe").string(); }

    std::string run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {beside("probe").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto outcome = process::run(argv, {.keep_stdout = true});
        auto* done = std::get_if<process::Finished>(&outcome);
        if (!done) return "could not run the probe";
        EXPECT_EQ(done->exit_status, 0) << done->err;
        return done->out;
    }

  private:
    TempDir dir_;
    fs::path folder_;
};

class PathSwap {
  public:
    explicit PathSwap(const std::string& path) {
        const char* old = std::getenv("PATH");
        saved_ = old ? old : "";
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathSwap() { ::setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

const std::string FAKE_VALUES = "values:-23.000000|-23.000000|0.000000\n";

TEST(FfmpegPath, FileBesideTheProgramWinsOverPath) {
    FakeFfmpegOnPath on_path;  // logs every run, wherever it was found
    TempDir media;
    const std::string input = media.write("in put.wav", "");

    struct Case {
        const char* name;
        std::function<void(const Probe&)> place;
        bool beside_wins;
    };
    const Case cases[] = {
        {"copy",
         [](const Probe& p) { fs::copy_file(testing::fake_ffmpeg_binary(), p.ffmpeg_exe()); },
         true},
        {"link",
         [](const Probe& p) { fs::create_symlink(testing::fake_ffmpeg_binary(), p.ffmpeg_exe()); },
         true},
        {"nothing", [](const Probe&) {}, false},
        {"dangling link",
         [](const Probe& p) { fs::create_symlink(p.beside("gone").string(), p.ffmpeg_exe()); },
         false},
        {"directory", [](const Probe& p) { fs::create_directory(p.ffmpeg_exe()); }, false},
    };
    size_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe probe;
        c.place(probe);
        const std::string chosen = c.beside_wins ? probe.ffmpeg_exe() : "ffmpeg";
        EXPECT_EQ(probe.run({"path"}), chosen + "\n");
        EXPECT_EQ(probe.run({"analyze", input}), FAKE_VALUES);
        const auto logged = on_path.runs();
        ASSERT_EQ(logged.size(), ++runs);
        ASSERT_EQ(logged.back().size(), 24u);
        EXPECT_EQ(logged.back()[0], chosen);
        EXPECT_EQ(logged.back()[2], input);
    }
}

TEST(FfmpegPath, ChosenAfreshForEveryFile) {
    FakeFfmpegOnPath on_path;
    TempDir media;
    const std::string input = media.write("a.wav", "");
    const Probe probe;
    EXPECT_EQ(probe.run({"twice", input, testing::fake_ffmpeg_binary()}),
              FAKE_VALUES + FAKE_VALUES);
    const auto logged = on_path.runs();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0][0], "ffmpeg");
    EXPECT_EQ(logged[1][0], probe.ffmpeg_exe());
}

TEST(FfmpegPath, FailuresOfTheChosenExecutable) {
    TempDir empty;
    const PathSwap path(empty.path().string());  // no ffmpeg anywhere on PATH
    TempDir media;
    const std::string input = media.write("a.wav", "");
    const std::string not_found =
        "error:ffmpeg not found. Place ffmpeg.exe in the same folder or add to PATH.\n";

    const Probe nothing;
    EXPECT_EQ(nothing.run({"analyze", input}), not_found);

    const Probe dangling;
    fs::create_symlink(dangling.beside("gone").string(), dangling.ffmpeg_exe());
    EXPECT_EQ(dangling.run({"analyze", input}), not_found);

    const Probe no_permission;
    fs::copy_file(testing::fake_ffmpeg_binary(), no_permission.ffmpeg_exe());
    ::chmod(no_permission.ffmpeg_exe().c_str(), 0644);
    EXPECT_EQ(no_permission.run({"analyze", input}),
              "error:" + std::string(std::strerror(EACCES)) + "\n");

    const Probe not_a_program;
    std::ofstream(not_a_program.ffmpeg_exe()) << "MZ not really a program\n";
    ::chmod(not_a_program.ffmpeg_exe().c_str(), 0755);
    EXPECT_EQ(not_a_program.run({"analyze", input}),
              "error:" + std::string(std::strerror(ENOEXEC)) + "\n");
}

TEST(ProgramEnd, StopsTheRunningChildAndStartsNoOther) {
    FakeFfmpegOnPath on_path;
    TempDir media;
    const std::string pidfile = media.file("pid");
    // Without the stop this run would outlast the test's time limit.
    media.write("slow.wav.fake", "pidfile " + pidfile + "\nsleep 600000\n");
    const std::string input = media.write("slow.wav", "");
    const Probe probe;
    EXPECT_EQ(probe.run({"terminate", input, pidfile}),
              "error:" + std::string(TEXT_FFMPEG_ERROR) +
                  "\ngone:1\nerror:" + std::strerror(ECANCELED) + "\n");
    EXPECT_EQ(on_path.runs().size(), 1u);
}

TEST(OutputBeyondMemory, StreamsThroughAMeasurementAndFailsACollectingRun) {
    FakeFfmpegOnPath on_path;
    TempDir media;
    // Far more than the probe may hold, written without end in sight.
    media.write("huge.wav.fake", "stderr 2000000000\n");
    const std::string input = media.write("huge.wav", "");
    const Probe probe;
    // A measurement keeps only what the summary needs, so the flood passes
    // through a small cap and the run ends as one without a summary.
    const std::string measured = probe.run({"limited", input, "160"});
    if (measured == "skipped\n") GTEST_SKIP() << "the sanitizers need the address space";
    EXPECT_EQ(measured, "error:" + std::string(TEXT_TOO_SHORT) + "\nchildren left:none\n");
    // A run that holds the whole stream runs out, stops and reaps its child.
    EXPECT_EQ(probe.run({"limited_collect", input, "160"}),
              "error:" + std::string(std::strerror(ENOMEM)) + "\nchildren left:none\n");
}

// What ffmpeg prints before it measures (the input's tags, here 64 MB of
// them, for a file without audio: the measuring run and the header probe
// both print them) streams through as the meter's lines do.
TEST(OutputBeyondMemory, TagsOfAnyLengthStreamThroughTheListing) {
    FakeFfmpegOnPath on_path;
    TempDir media;
    media.write("tagged.mp4.fake", "tracks\ntags 64000000\n");
    const std::string input = media.write("tagged.mp4", "");
    const Probe probe;
    const std::string measured = probe.run({"limited", input, "24"});
    if (measured == "skipped\n") GTEST_SKIP() << "the sanitizers need the address space";
    EXPECT_EQ(measured, "error:" + std::string(TEXT_NO_AUDIO) + "\nchildren left:none\n");
}

}  // namespace
}  // namespace quellaro
