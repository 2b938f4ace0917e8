// analyze_audio under Wine with a real Windows ffmpeg.exe: the values it
// reads equal those of the build machine's ffmpeg on the same signals, and a
// bare "ffmpeg" runs the copy on PATH, never one in the current directory.
//
// A fixture step on the build machine (reference_signals.sh) writes, beside
// this program, the signals, the build machine's ffmpeg's own output for each
// and a PATH folder holding the Windows ffmpeg.exe. Without that ffmpeg.exe
// (scripts/test fetches it with npm) these tests skip.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "base/paths.hpp"
#include "base/resource_path.hpp"
#include "measure/diagnostic_follower.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "wide.hpp"

namespace {

namespace fs = std::filesystem;
using quellaro::path_from_utf8;
using quellaro::program_directory;
using quellaro::utf8_from_path;
namespace process = quellaro::process;

fs::path program_dir() {
    return path_from_utf8(program_directory());
}
fs::path path_bin() {
    return program_dir() / path_from_utf8("path bin ü 日本");
}
fs::path real_ffmpeg() {
    return path_bin() / "ffmpeg.exe";
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Through a string stream rather than istreambuf_iterator, which GCC 12
    // wrongly warns may dereference null.
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

void set_env(const std::string& name, const std::string& value) {
    ASSERT_EQ(_wputenv_s(widen(name).c_str(), widen(value).c_str()), 0);
}

std::string describe(const std::optional<double>& v) {
    return v ? std::to_string(*v) : std::string("absent");
}

class RealFfmpeg : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(real_ffmpeg()))
            GTEST_SKIP() << "no Windows ffmpeg.exe at " << utf8_from_path(real_ffmpeg())
                         << " (scripts/test fetches it with npm)";
        old_path_ = _wgetenv(L"PATH") ? _wgetenv(L"PATH") : L"";
    }
    void TearDown() override {
        if (!old_path_.empty()) _wputenv_s(L"PATH", old_path_.c_str());
        std::error_code ec;
        fs::remove(program_dir() / "ffmpeg.exe", ec);
    }
    // The real ffmpeg.exe beside this program, as a hard link where the file
    // system allows (it is 64 MB).
    void real_ffmpeg_beside_program() {
        const fs::path beside = program_dir() / "ffmpeg.exe";
        std::error_code ec;
        fs::remove(beside, ec);
        fs::create_hard_link(real_ffmpeg(), beside, ec);
        if (ec) fs::copy_file(real_ffmpeg(), beside);
    }

    std::wstring old_path_;
};

enum class Outcome {
    measured,
    too_short,  // under one 400 ms block of the meter
    broken,     // the tool cannot read it
};

struct Signal {
    const char* name;
    Outcome outcome;
};

const Signal SIGNALS[] = {
    {"sine -23 dBFS.wav", Outcome::measured}, {"gated.wav", Outcome::measured},
    {"lra steps.wav", Outcome::measured},     {"inter-sample peak.wav", Outcome::measured},
    {"silence.wav", Outcome::measured},       {"Ωμέγα 日本語 テスト.flac", Outcome::measured},
    {"🎵 song 😀.mp3", Outcome::measured},      {"short 0.1 s.wav", Outcome::too_short},
    {"short 0.3 s.wav", Outcome::too_short},  {"short 0.39 s.wav", Outcome::too_short},
    {"short 0.41 s.wav", Outcome::measured},  {"short 0.5 s.wav", Outcome::measured},
    {"broken.wav", Outcome::broken},          {"cut header.wav", Outcome::broken},
};

// Whether the build machine's meter, by its own output, took in a whole
// block.
bool measured_a_block(const std::string& diagnostic) {
    quellaro::DiagnosticFollower follower;
    follower.feed(diagnostic);
    follower.finish();
    return follower.measured_a_block();
}

TEST_F(RealFfmpeg, ReadsTheSameValuesAsTheBuildMachinesFfmpeg) {
    real_ffmpeg_beside_program();
    for (const Signal& signal : SIGNALS) {
        SCOPED_TRACE(signal.name);
        const fs::path input = program_dir() / "signals" / path_from_utf8(signal.name);
        const std::string linux_text =
            read_bytes(program_dir() / "linux" / path_from_utf8(std::string(signal.name) + ".txt"));
        const int linux_status =
            std::atoi(read_bytes(program_dir() / "linux" /
                                 path_from_utf8(std::string(signal.name) + ".status"))
                          .c_str());
        const std::optional<quellaro::Loudness> linux_values = quellaro::parse_summary(linux_text);
        ASSERT_TRUE(fs::exists(input)) << "the fixture step wrote no signals";

        const quellaro::MeasurementResult result = quellaro::analyze_audio(utf8_from_path(input));
        if (signal.outcome == Outcome::broken) {
            EXPECT_NE(linux_status, 0);
            EXPECT_FALSE(linux_values.has_value());
            EXPECT_EQ(result.failure,
                      (quellaro::Failure{quellaro::FailureKind::FfmpegError,
                                         std::string(quellaro::TEXT_FFMPEG_ERROR)}));
            continue;
        }
        ASSERT_EQ(linux_status, 0) << linux_text;
        ASSERT_TRUE(linux_values.has_value()) << linux_text;
        // Both print a summary either way; both meters log too few lines for
        // a block in the short ones.
        EXPECT_EQ(measured_a_block(linux_text), signal.outcome == Outcome::measured) << linux_text;
        if (signal.outcome == Outcome::too_short) {
            EXPECT_EQ(result.failure, (quellaro::Failure{quellaro::FailureKind::TooShort,
                                                         std::string(quellaro::TEXT_TOO_SHORT)}));
            EXPECT_EQ(result.values, quellaro::Loudness{});
            continue;
        }
        ASSERT_FALSE(result.failure.has_value()) << result.failure->text;
        // Both tools print one digit after the point, so equal readings are
        // equal reals.
        EXPECT_EQ(result.values.integrated_lufs, linux_values->integrated_lufs)
            << describe(result.values.integrated_lufs) << " vs "
            << describe(linux_values->integrated_lufs);
        EXPECT_EQ(result.values.true_peak, linux_values->true_peak)
            << describe(result.values.true_peak) << " vs " << describe(linux_values->true_peak);
        EXPECT_EQ(result.values.lra, linux_values->lra)
            << describe(result.values.lra) << " vs " << describe(linux_values->lra);

        // Anchors, so that both tools agreeing on nonsense would show too.
        const std::string name = signal.name;
        if (name == "sine -23 dBFS.wav" || name == "short 0.41 s.wav" ||
            name == "short 0.5 s.wav") {
            EXPECT_EQ(result.values.integrated_lufs, -23.0);
            EXPECT_EQ(result.values.true_peak, -23.0);
            EXPECT_EQ(result.values.lra, 0.0);
        } else if (name == "silence.wav") {
            EXPECT_EQ(result.values.integrated_lufs, -70.0);
            EXPECT_EQ(result.values.true_peak, std::nullopt);  // printed as -inf
        } else if (name == "inter-sample peak.wav") {
            EXPECT_GT(result.values.true_peak.value_or(-99.0),
                      0.0);  // the samples stay below 0 dBFS
        } else if (name == "lra steps.wav") {
            EXPECT_GT(result.values.lra.value_or(0.0), 10.0);
        }
    }
}

TEST_F(RealFfmpeg, TheBareNameRunsTheCopyOnPathNeverOneInTheCurrentDirectory) {
    // The planted copy writes a marker when it runs; run once by its full
    // path to show the marker works.
    const fs::path planted =
        fs::temp_directory_path() /
        path_from_utf8("quellaro planted " + std::to_string(GetCurrentProcessId()) + " ü");
    fs::create_directories(planted);
    struct Restore {
        fs::path cwd = fs::current_path();
        fs::path planted;
        ~Restore() {
            fs::current_path(cwd);
            _wputenv_s(L"QUELLARO_FAKE_ARGV_LOG", L"");
            std::error_code ec;
            fs::remove_all(planted, ec);
        }
    } restore{fs::current_path(), planted};
    const fs::path marker = planted / "marker.log";
    fs::copy_file(program_dir() / "fake_ffmpeg.exe", planted / "ffmpeg.exe",
                  fs::copy_options::overwrite_existing);
    set_env("QUELLARO_FAKE_ARGV_LOG", utf8_from_path(marker));
    const std::string sine = utf8_from_path(program_dir() / "signals" / "sine -23 dBFS.wav");
    process::run({utf8_from_path(planted / "ffmpeg.exe"), "-i", "x.wav"});
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);

    fs::current_path(planted);
    ASSERT_EQ(quellaro::get_ffmpeg_path(), "ffmpeg");

    set_env("PATH", utf8_from_path(path_bin()));
    const quellaro::MeasurementResult result = quellaro::analyze_audio(sine);
    EXPECT_FALSE(result.failure.has_value()) << result.failure->text;
    EXPECT_EQ(result.values.integrated_lufs, -23.0);
    EXPECT_FALSE(fs::exists(marker)) << "the planted ffmpeg.exe ran";

    set_env("PATH", utf8_from_path(planted / "nothing here"));
    EXPECT_EQ(quellaro::analyze_audio(sine).failure,
              (quellaro::Failure{quellaro::FailureKind::FfmpegNotFound,
                                 std::string(quellaro::TEXT_FFMPEG_NOT_FOUND)}));
    EXPECT_FALSE(fs::exists(marker)) << "the planted ffmpeg.exe ran";
}

}  // namespace
