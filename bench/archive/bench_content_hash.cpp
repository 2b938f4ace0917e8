// What --verify-content costs: the content hash of a large audio file
// against the measurement of the same file by the real ffmpeg. The file is
// read from the page cache (hashed once before the timing), so the hash's
// own speed shows; from a disk, reading it takes what the disk takes, for
// the hash and for ffmpeg alike.
//
// bench_content_hash [--minutes M] [--repeat N]: a stereo 48 kHz 24-bit WAV
// of M minutes (default 20, about 330 MB) made with the real ffmpeg; prints
// the hash's throughput, analyze_audio's time and throughput, and the
// hash's share of one measurement.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/results_db.hpp"
#include "measure/measurement.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned number_after(int argc, char** argv, const char* option, unsigned fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != option) continue;
        unsigned value = 0;
        const std::string text = argv[i + 1];
        if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc())
            return value;
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned minutes = number_after(argc, argv, "--minutes", 20);
    const unsigned repeat = number_after(argc, argv, "--repeat", 5);
    const fs::path dir = fs::temp_directory_path() / ("bench-hash-" + std::to_string(getpid()));
    fs::create_directory(dir);
    const std::string wav = (dir / "long.wav").string();
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=997:sample_rate=48000:duration=" + std::to_string(minutes * 60),
              "-ac", "2", "-c:a", "pcm_s24le", wav})) {
        std::fprintf(stderr, "could not make the test file with ffmpeg\n");
        fs::remove_all(dir);
        return 1;
    }
    const double megabytes = static_cast<double>(fs::file_size(wav)) / 1e6;
    std::printf("file: %u min, stereo 48 kHz 24-bit WAV, %.0f MB\n", minutes, megabytes);

    const std::optional<std::string> first = quellaro::content_hash(wav);  // into the cache
    double best_hash = 1e9;
    for (unsigned i = 0; i < repeat; ++i) {
        const Clock::time_point start = Clock::now();
        const std::optional<std::string> hash = quellaro::content_hash(wav);
        const double took = seconds_since(start);
        if (!hash || hash != first) {
            std::fprintf(stderr, "the hash changed between runs\n");
            return 1;
        }
        if (took < best_hash) best_hash = took;
    }
    std::printf("content hash (XXH3-128): %.3f s, %.0f MB/s (best of %u)\n", best_hash,
                megabytes / best_hash, repeat);

    const Clock::time_point start = Clock::now();
    const quellaro::MeasurementResult result = quellaro::analyze_audio(wav);
    const double measured = seconds_since(start);
    if (result.failure) {
        std::fprintf(stderr, "the measurement failed: %s\n", result.failure->text.c_str());
        return 1;
    }
    std::printf("measurement (analyze_audio): %.2f s, %.0f MB/s\n", measured, megabytes / measured);
    std::printf("hash / measurement: %.2f %%\n", 100.0 * best_hash / measured);
    fs::remove_all(dir);
    return 0;
}
