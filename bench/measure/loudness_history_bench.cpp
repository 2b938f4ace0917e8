// The memory a measured file keeps for its loudness history, for 1 minute,
// 1 hour and 24 hours of meter lines printed by the fake ffmpeg of the
// tests. Goal: at most 16 KB per file, whatever its length. Then a batch of
// short files, each result kept as a row keeps it: a short file needs few
// bins, and a long batch of them must not cost the full history per row.
//
//   bench_loudness_history [--rows N] [--row-frames F]
//
// Prints, per length, the heap still held by the measurement's result (the
// history and nothing else outlives analyze_audio), the bins kept and their
// width, and the time the measurement took; then for N files (default 2,000)
// of F meter lines each (default 5, half a second) the heap the kept results
// hold, per row.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "measure/loudness_history.hpp"
#include "measure/measurement.hpp"
#include "support/counting_heap.hpp"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
    long rows = 2000;
    long row_frames = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0) rows = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--row-frames") == 0) row_frames = std::atol(argv[i + 1]);
    }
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

    // One behaviour for every file of the batch.
    const std::string row_fake = (dir / "row.fake").string();
    std::ofstream(row_fake) << "frames " << row_frames << "\nsteps -23 600\n";
    ::setenv("QUELLARO_FAKE_DEFAULT", row_fake.c_str(), 1);
    const std::string row_input = (dir / "row.wav").string();
    std::ofstream(row_input) << "";
    std::vector<quellaro::MeasurementResult> kept_rows;
    const size_t before = heap::in_use;
    // A row's own result counts too, not only what it points to.
    kept_rows.reserve(static_cast<size_t>(rows));
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < rows; ++i) {
        kept_rows.push_back(quellaro::analyze_audio(row_input));
        if (kept_rows.back().failure || !kept_rows.back().history) {
            std::fprintf(stderr, "measurement failed: %s\n",
                         kept_rows.back().failure ? kept_rows.back().failure->text.c_str() : "");
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const size_t held = heap::in_use - before;
    std::printf("batch of %ld short files (%ld meter lines each), every result kept as a row\n",
                rows, row_frames);
    std::printf("  %zu bytes held: %.0f bytes per row (%zu bins each), %.1f s\n", held,
                static_cast<double>(held) / static_cast<double>(rows),
                kept_rows.front().history->bin_count(), seconds);
    fs::remove_all(dir);
    return 0;
}
