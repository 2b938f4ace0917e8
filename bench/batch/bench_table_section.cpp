// How long the UI thread is blocked while the table section of a large batch
// is written: the model's rows and their section for 10,000 files, fresh and
// appended, with and without the layout Tk does afterwards at idle time. Goals: 0.3 s for
// either, 0.1 s for a section appended below 10,000 rows.
//
// Runs under an X server:  xvfb-run -a build/bench/batch/bench_table_section
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/main_window.hpp"
#include "app_internals.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of this thread: on a machine shared with other work the wall time
// also counts the time other processes took the processor away.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quellaro;
    const int files = argc > 1 ? std::stoi(argv[1]) : 10000;
    const int rounds = 5;

    tk::Interp interp(argv[0]);
    load_dnd(interp);
    MainWindow app(interp, ".");
    interp.eval({"wm", "deiconify", "."});
    tk::pump_until([] { return false; }, 300);

    // Mostly Latin names, every seventh a long Japanese one that is shortened.
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "track_%05d.flac", i);
        std::string path = "/music/library/album " + std::to_string(i / 12) + "/";
        if (i % 7 == 0)
            path +=
                "\u65E5\u672C\u8A9E\u306E\u3068\u3066\u3082\u9577\u3044\u66F2\u540D\u306E"
                "\u30D5\u30A1\u30A4\u30EB\u3067\u3059\u306D\u3001\u672C\u5F53\u306B" +
                std::string(name);
        else
            path += name;
        paths.push_back(path);
    }

    struct Figures {
        std::vector<double> call, with_idle, cpu;
    } fresh, appended;
    for (int r = 0; r < rounds; ++r) {
        for (bool append : {false, true}) {
            if (!append) {
                app.clear_output();
                interp.eval({app.view().result_text, "delete", "1.0", "end"});
            }
            tk::pump_pending();
            Figures& f = append ? appended : fresh;
            const double c0 = thread_cpu_seconds();
            const auto t0 = Clock::now();
            quellaro::ResultsModel& model = quellaro::testing::AppInternals(app).results;
            app.table().write_section(model.add_batch(paths), !append);
            f.call.push_back(seconds_since(t0));
            interp.eval({"update", "idletasks"});
            f.with_idle.push_back(seconds_since(t0));
            f.cpu.push_back(thread_cpu_seconds() - c0);
        }
    }

    std::printf("table section for %d files (median of %d rounds)\n", files, rounds);
    std::printf("  fresh:    call %.3f s, with idle layout %.3f s (CPU %.3f s)\n",
                median(fresh.call), median(fresh.with_idle), median(fresh.cpu));
    std::printf("  appended: call %.3f s, with idle layout %.3f s (CPU %.3f s; below %d rows)\n",
                median(appended.call), median(appended.with_idle), median(appended.cpu), files);
    const double worst = std::max(median(fresh.with_idle), median(appended.with_idle));
    std::printf("  goal 0.300 s: %s\n", worst <= 0.3 ? "met" : "MISSED");
    std::printf("  goal 0.100 s appended: %s\n",
                median(appended.with_idle) <= 0.1 ? "met" : "MISSED");
    return 0;
}
