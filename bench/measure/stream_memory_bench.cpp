// The memory a measurement adds while ffmpeg prints the per-frame text of a
// 24-hour file (864,000 meter lines, about 170 MB), with the fake ffmpeg
// standing in for the tool. Goal: at most 2 MB.
//
//   bench_stream_memory [--frames N]
//
// Prints the most heap in use during analyze_audio above what was in use
// before it, the growth of the resident set's high-water mark, and, for
// comparison, the heap that collecting the same text whole takes.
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

#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "support/counting_heap.hpp"

namespace {

namespace fs = std::filesystem;

// The resident set's high-water mark, in kB.
long peak_resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

double mb(size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    long frames = 864000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atol(argv[i + 1]);

    // The fake answers to the name "ffmpeg" on PATH, printing the frames for
    // every input it is given.
    const fs::path dir =
        fs::temp_directory_path() / ("quellaro-stream-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::create_symlink(QUELLARO_FAKE_FFMPEG, dir / "ffmpeg");
    const fs::path behaviour = dir / "frames.fake";
    std::ofstream(behaviour) << "frames " << frames << "\n";
    const std::string input = (dir / "day.wav").string();
    std::ofstream(input) << "";
    ::setenv("PATH", dir.c_str(), 1);
    ::setenv("QUELLARO_FAKE_DEFAULT", behaviour.c_str(), 1);

    // Warm up once, so that what the first run allocates for good (the
    // thread count, the locale) is not counted as the measurement's.
    quellaro::analyze_audio(input);

    const long resident_before = peak_resident_kb();
    const size_t base = heap::in_use;
    heap::reset_peak();
    double last_fraction = 0;
    size_t progress_calls = 0;
    quellaro::MeasureOptions options;
    options.on_progress = [&](double f) {
        last_fraction = f;
        ++progress_calls;
    };
    const auto t0 = std::chrono::steady_clock::now();
    const quellaro::MeasurementResult r = quellaro::analyze_audio(input, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const size_t streamed_peak = heap::peak - base;
    const long resident_growth = peak_resident_kb() - resident_before;

    // The same text collected whole, as a run without on_stderr does.
    heap::reset_peak();
    const size_t collect_base = heap::in_use;
    size_t text_size = 0;
    {
        quellaro::process::Outcome whole = quellaro::process::run({"ffmpeg", "-i", input});
        if (auto* f = std::get_if<quellaro::process::Finished>(&whole)) text_size = f->err.size();
    }
    const size_t collected_peak = heap::peak - collect_base;
    fs::remove_all(dir);

    if (r.failure) {
        std::fprintf(stderr, "measurement failed: %s\n", r.failure->text.c_str());
        return 1;
    }
    std::printf("fake ffmpeg, %ld per-frame lines (%.1f MB of standard error)\n", frames,
                mb(text_size));
    std::printf(
        "  analyze_audio: %.2f s, values %.1f LUFS %.1f dBFS %.1f LU, %zu progress calls "
        "(last %.3f)\n",
        seconds, r.values.integrated_lufs.value_or(0), r.values.true_peak.value_or(0),
        r.values.lra.value_or(0), progress_calls, last_fraction);
    std::printf("  heap added at its peak while measuring: %.3f MB\n", mb(streamed_peak));
    std::printf("  resident high-water mark grew by:       %.3f MB\n",
                static_cast<double>(resident_growth) / 1024.0);
    std::printf("  (collecting the text whole instead:     %.1f MB)\n", mb(collected_peak));
    const bool met = streamed_peak <= 2u * 1024 * 1024 && resident_growth <= 2 * 1024;
    std::printf("  goal 2 MB: %s\n", met ? "met" : "MISSED");
    return 0;
}
