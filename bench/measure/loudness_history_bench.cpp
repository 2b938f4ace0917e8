// The memory a measured file keeps for its loudness history, for 1 minute,
// 1 hour and 24 hours of meter lines printed by the fake ffmpeg of the
// tests. Goal: at most 16 KB per file, whatever its length.
//
//   bench_loudness_history
//
// Prints, per length, the heap still held by the measurement's result (the
// history and nothing else outlives analyze_audio), the bins kept and their
// width, and the time the measurement took.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "measure/loudness_history.hpp"
#include "measure/measurement.hpp"
#include "support/counting_heap.hpp"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("quellaro-history-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::create_symlink(QUELLARO_FAKE_FFMPEG, dir / "ffmpeg");
    ::setenv("PATH", dir.c_str(), 1);

    struct Length {
        const char* name;
        long frames;
    };
    const Length lengths[] = {{"1 minute", 600}, {"1 hour", 36000}, {"24 hours", 864000}};
    // Warm up once, so that what the first run allocates for good (the
    // thread count, the locale) is not counted as the file's.
    {
        const std::string input = (dir / "warm.wav").string();
        std::ofstream(input) << "";
        quellaro::analyze_audio(input);
    }
    bool met = true;
    std::printf("loudness history kept per measured file (fake ffmpeg's meter lines)\n");
    for (const Length& length : lengths) {
        const std::string input = (dir / (std::string(length.name) + ".wav")).string();
        std::ofstream(input) << "";
        // Steps of -20, -30 and -40 LUFS, ten minutes each.
        std::ofstream(input + ".fake")
            << "frames " << length.frames << "\nsteps -20 600 -30 600 -40 600\n";
        const size_t before = heap::in_use;
        const auto t0 = std::chrono::steady_clock::now();
        quellaro::MeasurementResult r = quellaro::analyze_audio(input);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const size_t kept = heap::in_use - before;
        if (r.failure || !r.history) {
            std::fprintf(stderr, "measurement failed: %s\n",
                         r.failure ? r.failure->text.c_str() : "");
            return 1;
        }
        // The result's own strings (none for a measured file) are part of
        // the figure; the history is nearly all of it.
        std::printf("  %-9s %7ld lines: %6zu bytes kept (%4zu bins of %7.1f s), %.2f s\n",
                    length.name, length.frames, kept, r.history->bin_count(),
                    r.history->bin_seconds(), seconds);
        met = met && kept <= 16u * 1024;
    }
    std::printf("  sizeof(LoudnessHistory): %zu bytes\n", sizeof(quellaro::LoudnessHistory));
    std::printf("  goal 16 KB per file: %s\n", met ? "met" : "MISSED");
    fs::remove_all(dir);
    return 0;
}
