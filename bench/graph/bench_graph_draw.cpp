// How long the window takes to draw the loudness graph of a day-long file,
// and to follow the cursor over it, in the real Tk: the history is filled
// with a simulated day of meter frames (864,000), a row carries it, and the
// panel draws it. Each figure includes Tk's own painting (update idletasks).
// Goals: a draw under 50 ms, a cursor move under 16 ms.
//
// Runs under an X server:  xvfb-run -a build/bench/graph/bench_graph_draw
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/main_window.hpp"
#include "app/graph_panel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of this thread, which other processes on a shared machine do not
// inflate.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

struct Stats {
    double median, p99, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// A day of programme: stretches of a few minutes at levels between -35 and
// -12 LUFS, momentary levels jittering a few LU around them, and some
// silence between, as a broadcast recording has.
std::shared_ptr<quellaro::LoudnessHistory> simulated_day() {
    auto h = std::make_shared<quellaro::LoudnessHistory>();
    std::mt19937 random(20);
    std::uniform_real_distribution<double> level(-35, -12), jitter(-4, 4);
    std::uniform_int_distribution<int> stretch(600, 6000);
    double base = -23;
    int left = 0;
    for (long i = 0; i < 864000; ++i) {
        if (left-- <= 0) {
            left = stretch(random);
            base = random() % 10 == 0 ? -200 : level(random);  // -200: silence
        }
        const double m = base + jitter(random);
        const double s = base + jitter(random) / 4;
        h->add_frame(static_cast<double>(i + 1) / 10.0, m, s, m + 10);
    }
    h->read_summary("    LRA low:   -31.0 LUFS\n    LRA high:  -15.5 LUFS\n");
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quellaro;
    const int draws = argc > 1 ? std::stoi(argv[1]) : 30;
    const int moves = argc > 2 ? std::stoi(argv[2]) : 600;

    tk::Interp interp(argv[0]);
    MainWindow app(interp, ".");
    interp.eval({"wm", "deiconify", "."});
    tk::pump_until([] { return false; }, 300);

    const auto t_fill = Clock::now();
    std::shared_ptr<LoudnessHistory> day = simulated_day();
    std::printf("history of a day: %zu frames into %zu bins of %.1f s (filled in %.0f ms)\n",
                day->frames(), day->bin_count(), day->bin_seconds(), ms_since(t_fill));

    const std::string path = "/recordings/a whole day.wav";
    // The day comes through a batch of one file, as a measured file's does.
    app.measure_file = [day](const std::string&, const MeasureOptions&) {
        MeasurementResult result = MeasurementResult::measured(Loudness{-22.4, -1.3, 15.5});
        result.history = day;
        return result;
    };
    app.process_files({path});
    tk::pump_until([&] { return !app.view().batch.running(); }, 60000);
    const int line = app.results()[0].line;
    GraphPanel& panel = app.graph_panel();
    panel.select_line(line, true);
    tk::pump_until([&] { return panel.plot().right > 100; }, 5000);
    interp.eval({"update"});

    std::vector<double> wall, cpu;
    for (int i = 0; i < draws; ++i) {
        const double c0 = thread_cpu_ms();
        const auto t0 = Clock::now();
        panel.redraw();
        interp.eval({"update", "idletasks"});
        wall.push_back(ms_since(t0));
        cpu.push_back(thread_cpu_ms() - c0);
    }
    const std::string& canvas = panel.canvas();
    const std::string items = interp.call({"llength", interp.eval({canvas, "find", "all"})});
    const PlotArea plot = panel.plot();
    std::printf("canvas %s x %s px, plot %.0f px wide, %s items\n",
                interp.call({"winfo", "width", canvas}).c_str(),
                interp.call({"winfo", "height", canvas}).c_str(), plot.right - plot.left,
                items.c_str());
    Stats w = stats(wall), c = stats(cpu);
    std::printf(
        "draw the graph (%d times): wall median %.2f ms, max %.2f ms; "
        "cpu median %.2f ms, max %.2f ms (goal < 50 ms)\n",
        draws, w.median, w.max, c.median, c.max);

    wall.clear();
    cpu.clear();
    const long redraws = panel.redraws();
    const double y = (plot.top + plot.bottom) / 2;
    for (int i = 0; i < moves; ++i) {
        // Back and forth across the plot, a pixel or three at a time.
        const double x = plot.left + std::fmod(i * 3.0, plot.right - plot.left);
        const double c0 = thread_cpu_ms();
        const auto t0 = Clock::now();
        interp.eval({"event", "generate", canvas, "<Motion>", "-x", static_cast<int>(x), "-y",
                     static_cast<int>(y)});
        interp.eval({"update", "idletasks"});
        wall.push_back(ms_since(t0));
        cpu.push_back(thread_cpu_ms() - c0);
    }
    w = stats(wall);
    c = stats(cpu);
    std::printf(
        "follow the cursor (%d moves): wall median %.3f ms, p99 %.3f ms, max %.3f ms; "
        "cpu median %.3f ms, max %.3f ms (goal < 16 ms); redraws meanwhile: %ld\n",
        moves, w.median, w.p99, w.max, c.median, c.max, panel.redraws() - redraws);
    std::printf("readout at the end: %s\n",
                interp.call({canvas, "itemcget", "readout", "-text"}).c_str());
    return 0;
}
