// How long the UI thread is blocked when the user chooses another delivery
// target: at 10 and at 10,000 measured rows by default (or the sizes
// given), each switch to the next target in turn, then the custom target
// with new values, which judges every row anew. A switch must cost the same
// at every size. Goal: 0.2 s at 10,000 rows.
//
// Runs under an X server:  xvfb-run -a build/bench/batch/bench_target_switch [ROWS...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/main_window.hpp"
#include "app_internals.hpp"
#include "engine/targets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double wall, cpu, slowest, custom;
};

Figures switch_targets(tk::Interp& interp, const std::string& top, int files) {
    using namespace quellaro;
    interp.eval({"toplevel", top});
    MainWindow app(interp, top);
    tk::pump_until([] { return false; }, 300);

    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) paths.push_back("/music/track_" + std::to_string(i) + ".flac");
    ResultsModel& model = testing::AppInternals(app).results;
    const size_t first = model.add_batch(paths);
    app.table().write_section(first, true);
    // Values spread over -30 to -10 LUFS and -6 to +1 dBTP, so every target
    // passes some rows and fails others.
    for (int i = 0; i < files; ++i) {
        Loudness values{-30.0 + (i % 200) * 0.1, -6.0 + (i % 70) * 0.1, 2.0 + (i % 15)};
        app.show_ended_row(
            model.ended(first + static_cast<size_t>(i), MeasurementResult::measured(values)));
    }
    model.batch_over();
    interp.eval({"update", "idletasks"});

    std::vector<double> wall, cpu;
    const std::vector<Target>& targets = builtin_targets();
    for (size_t round = 0; round < targets.size(); ++round) {
        const Target& next = targets[(round + 1) % targets.size()];
        const double c0 = thread_cpu_seconds();
        const auto t0 = Clock::now();
        app.target_bar().choose_target(next.key);
        interp.eval({"update", "idletasks"});
        wall.push_back(seconds_since(t0));
        cpu.push_back(thread_cpu_seconds() - c0);
    }
    Target custom = app.target_bar().custom_target();
    custom.integrated_low -= 1.0;
    const auto t0 = Clock::now();
    app.target_bar().set_custom_target(custom);
    interp.eval({"update", "idletasks"});
    const double custom_seconds = seconds_since(t0);
    const Figures figures{median(wall), median(cpu), *std::max_element(wall.begin(), wall.end()),
                          custom_seconds};
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quellaro;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
    if (sizes.empty()) sizes = {10, 10000};

    tk::Interp interp(argv[0]);
    interp.eval({"wm", "withdraw", "."});
    int made = 0;
    for (const int files : sizes) {
        const std::string top = ".bench" + std::to_string(++made);
        const Figures f = switch_targets(interp, top, files);
        interp.eval({"destroy", top});
        std::printf("target switch over %d measured rows (median of %zu switches)\n", files,
                    builtin_targets().size());
        std::printf("  with idle layout %.3f s (CPU %.3f s), slowest %.3f s\n", f.wall, f.cpu,
                    f.slowest);
        std::printf("  new custom values (every row judged anew) %.3f s\n", f.custom);
        if (files >= 10000) std::printf("  goal 0.200 s: %s\n", f.wall <= 0.2 ? "met" : "MISSED");
    }
    return 0;
}
