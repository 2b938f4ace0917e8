// The batch against the same ffmpeg commands run by a shell, as many at a
// time as the batch runs by default (xargs -P, one per logical processor),
// side by side in one run and alternating so that both see the same machine;
// and the batch at its default against one file at a time. Then what the
// window feels while a batch runs: event-loop latency while the default batch
// of real files keeps every processor busy and during a 2,000-file batch, and
// the progress posts per second during one long file.
//
// Goals: batch (default jobs, its fixed 100 ms start delay left out) / shell
// at most 1.05; jobs 1 / default at least 1.4 on a 2-core machine; latency
// 99th percentile at most 50 ms; at most 20 posts per second.
//
// Runs under an X server with ffmpeg on PATH:
//     xvfb-run -a build/bench/batch/bench_batch_vs_shell [SHORT_SECONDS] [ROUNDS] [FAKE_FFMPEG]
// FAKE_FFMPEG (the test support's fake) makes the 2,000-file latency run
// cheap; without it that run is left out.
//
// With --two-jobs [ROUNDS] it runs instead the comparison at two files at a
// time: 300 sound effects of 0.5 s and 12 files of 60 s, the window and
// quellaro-scan each at --jobs 2 against xargs -P2 of the plain measuring
// command (what measuring a file of one track costs beyond ffmpeg's own
// work). Goals: 300 x 0.5 s window / xargs at most 1.10 and quellaro-scan /
// xargs at most 1.03; 12 x 60 s at most 1.05 for both.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.hpp"
#include "measure/measurement.hpp"
#include "measure/threads.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double geometric_mean(const std::vector<double>& v) {
    double log_sum = 0;
    for (double x : v) log_sum += std::log(x);
    return std::exp(log_sum / static_cast<double>(v.size()));
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs argv and waits; true when it exited with status 0. `quiet`: its
// standard output goes to the null device, as the shell's runs' error does.
bool run(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDOUT_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> make_tones(const fs::path& dir, const char* stem, int files,
                                    double seconds) {
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%03d.wav", stem, i);
        paths.push_back((dir / name).string());
        const std::string expr =
            "aevalsrc=exprs='0.0707*sin(2*PI*" + std::to_string(200 + 20 * i) +
            "*t)|0.0707*sin(2*PI*1000*t)':s=48000:d=" + std::to_string(seconds);
        if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", expr,
                  paths.back()})) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", paths.back().c_str());
            std::exit(1);
        }
    }
    return paths;
}

// How many files the batch measures at once unless told otherwise.
unsigned default_jobs() {
    return quellaro::analysis_thread_count().threads;
}

// How late a timer of `tick_ms` fires, tick after tick, while `busy` holds.
class LatenessProbe {
  public:
    LatenessProbe(tk::Interp& interp, int tick_ms) : interp_(interp), tick_ms_(tick_ms) {
        tick_ = [this] {
            late_ms_.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - due_).count());
            if (!ticking_) return;
            due_ = Clock::now() + std::chrono::milliseconds(tick_ms_);
            interp_.after(tick_ms_, tick_);
        };
        due_ = Clock::now() + std::chrono::milliseconds(tick_ms_);
        interp_.after(tick_ms_, tick_);
    }
    // Stops ticking; the tick already scheduled refers to this frame, so it
    // fires here.
    const std::vector<double>& finish() {
        ticking_ = false;
        tk::pump_until([] { return false; }, 4 * tick_ms_);
        return late_ms_;
    }
    LatenessProbe(const LatenessProbe&) = delete;
    LatenessProbe& operator=(const LatenessProbe&) = delete;

  private:
    tk::Interp& interp_;
    int tick_ms_;
    bool ticking_ = true;
    Clock::time_point due_;
    std::function<void()> tick_;
    std::vector<double> late_ms_;
};

void print_lateness(const char* what, const std::vector<double>& late_ms) {
    std::printf(
        "%s: timer lateness over %zu ticks: median %.2f ms, 99th percentile %.2f ms, max %.2f "
        "ms; goal 50 ms: %s\n",
        what, late_ms.size(), median(late_ms), percentile(late_ms, 0.99), percentile(late_ms, 1.0),
        percentile(late_ms, 0.99) <= 50 ? "met" : "MISSED");
}

// Runs a batch with `jobs` at once, waiting in the event loop as the program
// does; returns its wall time without the start delay. With `interp`, prints
// how late a 5 ms timer fired meanwhile.
double timed_batch(quellaro::MainWindow& app, const std::vector<std::string>& paths, unsigned jobs,
                   tk::Interp* interp = nullptr) {
    app.clear_output();
    app.use_jobs(jobs);
    const auto t0 = Clock::now();
    app.process_files(paths);
    std::optional<LatenessProbe> probe;
    if (interp) probe.emplace(*interp, 5);
    while (app.view().batch.running()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    const double t = seconds_since(t0);
    if (probe) {
        char what[96];
        std::snprintf(what, sizeof what, "%zu real files, jobs %u, %.2f s", paths.size(), jobs, t);
        print_lateness(what, probe->finish());
    }
    size_t measured = 0;
    for (const quellaro::ResultRecord& rec : app.view().results.records())
        if (!rec.error) ++measured;
    if (measured != paths.size()) std::fprintf(stderr, "only %zu measured\n", measured);
    return t;
}

void compare_with_shell(quellaro::MainWindow& app, const fs::path& dir,
                        const std::vector<std::string>& paths, const char* what, int rounds) {
    using namespace quellaro;
    // Exactly the commands the batch runs, two at a time.
    const fs::path list = dir / "list";
    {
        std::ofstream out(list, std::ios::binary);
        for (const std::string& p : paths) out << p << '\0';
    }
    const unsigned jobs = default_jobs();
    const std::string threads = std::to_string(analysis_thread_count().threads);
    const std::string script = "xargs -0 -P " + std::to_string(jobs) + " -I{} " +
                               quoted(get_ffmpeg_path()) + " -i {} -vn -threads " + threads +
                               " -af ebur128=peak=true -f null - < " + quoted(list.string()) +
                               " 2>/dev/null";

    std::vector<double> shell, all, one, vs_shell, speedup;
    auto run_shell = [&] {
        const auto t0 = Clock::now();
        run({"sh", "-c", script});
        shell.push_back(seconds_since(t0));
    };
    for (int r = 0; r < rounds; ++r) {
        // Alternating which goes first, so that neither always runs on a
        // warmer or a quieter machine; each round gives its own ratios.
        if (r % 2 == 0) {
            run_shell();
            all.push_back(timed_batch(app, paths, jobs));
            one.push_back(timed_batch(app, paths, 1));
        } else {
            one.push_back(timed_batch(app, paths, 1));
            all.push_back(timed_batch(app, paths, jobs));
            run_shell();
        }
        vs_shell.push_back(all.back() / shell.back());
        speedup.push_back(one.back() / all.back());
        std::printf("  round %d: xargs -P %u %.3f s, jobs %u (default) %.3f s, jobs 1 %.3f s\n",
                    r + 1, jobs, shell.back(), jobs, all.back(), one.back());
    }
    const double q = geometric_mean(vs_shell), s = geometric_mean(speedup);
    std::printf("%s, %d rounds: median xargs %.3f s, jobs %u (default) %.3f s, jobs 1 %.3f s\n",
                what, rounds, median(shell), jobs, median(all), median(one));
    std::printf("  default / xargs: geometric mean %.3f (median %.3f); goal 1.05: %s\n", q,
                median(vs_shell), q <= 1.05 ? "met" : "MISSED");
    std::printf("  jobs 1 / default: geometric mean %.3f (median %.3f); goal 1.4: %s\n", s,
                median(speedup), s >= 1.4 ? "met" : "MISSED");
}

// The command a file of one track is measured with, as xargs -P2 runs it
// for each listed file.
std::string plain_xargs(const fs::path& list) {
    const std::string threads = std::to_string(quellaro::analysis_thread_count().threads);
    return "xargs -0 -P 2 -I{} " + quoted(quellaro::get_ffmpeg_path()) +
           " -i {} -vn -map_metadata -1 -threads " + threads +
           " -af ebur128=peak=true -f null - < " + quoted(list.string()) + " 2>/dev/null";
}

// The window, quellaro-scan and xargs -P2 at two files at a time, side by
// side: each round runs all three, in an order that turns each round.
void compare_at_two_jobs(quellaro::MainWindow& app, const fs::path& dir,
                         const std::vector<std::string>& paths, const char* what, int rounds,
                         double window_goal, double scan_goal) {
    const fs::path list = dir / "list";
    {
        std::ofstream out(list, std::ios::binary);
        for (const std::string& p : paths) out << p << '\0';
    }
    const std::string shell = plain_xargs(list);
    std::vector<std::string> scan = {
        QUELLARO_SCAN, "--jobs", "2", "-o", (dir / "scan.csv").string(), "--"};
    scan.insert(scan.end(), paths.begin(), paths.end());
    std::vector<double> xargs_s, window_s, scan_s, window_q, scan_q;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
                case 0: {
                    const auto t0 = Clock::now();
                    run({"sh", "-c", shell});
                    xargs_s.push_back(seconds_since(t0));
                    break;
                }
                case 1:
                    window_s.push_back(timed_batch(app, paths, 2));
                    break;
                default: {
                    fs::remove(dir / "scan.csv");
                    const auto t0 = Clock::now();
                    if (!run(scan, true)) std::fprintf(stderr, "quellaro-scan failed\n");
                    scan_s.push_back(seconds_since(t0));
                    break;
                }
            }
        }
        window_q.push_back(window_s.back() / xargs_s.back());
        scan_q.push_back(scan_s.back() / xargs_s.back());
        std::printf(
            "  round %d: xargs -P2 %.3f s, window --jobs 2 %.3f s, quellaro-scan --jobs 2 "
            "%.3f s\n",
            r + 1, xargs_s.back(), window_s.back(), scan_s.back());
    }
    const double wq = median(window_q), sq = median(scan_q);
    std::printf("%s, %d rounds: median xargs -P2 %.3f s, window %.3f s, quellaro-scan %.3f s\n",
                what, rounds, median(xargs_s), median(window_s), median(scan_s));
    std::printf("  window / xargs: median %.3f (geometric mean %.3f); goal %.2f: %s\n", wq,
                geometric_mean(window_q), window_goal, wq <= window_goal ? "met" : "MISSED");
    std::printf("  quellaro-scan / xargs: median %.3f (geometric mean %.3f); goal %.2f: %s\n", sq,
                geometric_mean(scan_q), scan_goal, sq <= scan_goal ? "met" : "MISSED");
}

int two_jobs(const char* program, int rounds) {
    using namespace quellaro;
    char tmpl[] = "/tmp/quellaro-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    std::printf("generating 300 files of 0.5 s and 12 of 60 s ...\n");
    const std::vector<std::string> effects = make_tones(dir, "effect", 300, 0.5);
    const std::vector<std::string> long_files = make_tones(dir, "long", 12, 60.0);
    tk::Interp interp(program);
    load_dnd(interp);
    MainWindow app(interp, ".");
    interp.eval({"wm", "deiconify", "."});
    tk::pump_until([] { return false; }, 300);
    compare_at_two_jobs(app, dir, effects, "300 files of 0.5 s", rounds, 1.10, 1.03);
    compare_at_two_jobs(app, dir, long_files, "12 files of 60 s", rounds, 1.05, 1.05);
    fs::remove_all(dir);
    return 0;
}

// How late a 5 ms timer fires while a batch of 2,000 files runs.
void latency_during_batch(quellaro::MainWindow& app, tk::Interp& interp, const fs::path& dir,
                          const std::string& fake) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fake, bin / "ffmpeg");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    std::vector<std::string> paths;
    const fs::path files = dir / "many";
    fs::create_directories(files);
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.wav", i);
        paths.push_back((files / name).string());
        std::ofstream(paths.back()).put('\0');
    }
    app.clear_output();
    app.use_jobs(default_jobs());
    const auto t0 = Clock::now();
    app.process_files(paths);
    LatenessProbe probe(interp, 5);
    while (app.view().batch.running()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    const double took = seconds_since(t0);
    char what[96];
    std::snprintf(what, sizeof what, "2,000-file batch (fake ffmpeg, jobs %u): %.2f s",
                  app.view().batch.jobs(), took);
    print_lateness(what, probe.finish());
    setenv("PATH", old_path.c_str(), 1);
}

// Progress posts while one long file runs: the measurement reports its
// fraction as often as ffmpeg prints meter lines (ten per second of audio at
// about 250 times real time), and every post moves the bar once.
void posts_during_long_file(quellaro::MainWindow& app, tk::Interp& interp) {
    constexpr double wall_s = 5.0;
    constexpr int lines_per_s = 2500;
    app.clear_output();
    app.use_jobs(2);
    app.measure_file = [](const std::string&, const quellaro::MeasureOptions& options) {
        const auto t0 = Clock::now();
        for (int line = 0;; ++line) {
            const double t = seconds_since(t0);
            if (t >= wall_s) break;
            if (options.on_progress) options.on_progress(t / wall_s);
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000 / lines_per_s) *
                                                   (line + 1));
        }
        quellaro::MeasurementResult r;
        r.values.integrated_lufs = -23.0;
        return r;
    };
    long moves = 0;
    const std::string counter = interp.command("count_moves", [&](tk::Args) { ++moves; });
    interp.eval({"trace", "add", "execution", app.view().progress_bar, "enter", counter});
    const fs::path file = fs::temp_directory_path() / "quellaro-long.wav";
    std::ofstream(file).put('\0');
    const auto t0 = Clock::now();
    app.process_files({file.string()});
    while (app.view().batch.running()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    const double took = seconds_since(t0);
    fs::remove(file);
    interp.eval({"trace", "remove", "execution", app.view().progress_bar, "enter", counter});
    std::printf(
        "one long file, %d progress reports a second for %.1f s: %ld bar moves in "
        "%.2f s, %.1f per second; goal 20: %s\n",
        lines_per_s, wall_s, moves, took, static_cast<double>(moves) / took,
        static_cast<double>(moves) / took <= 20 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quellaro;
    // Each round's figures as they come, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::string(argv[1]) == "--two-jobs")
        return two_jobs(argv[0], argc > 2 ? std::stoi(argv[2]) : 3);
    const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
    const std::string fake = argc > 3 ? argv[3] : "";

    char tmpl[] = "/tmp/quellaro-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    std::printf("generating 40 files of %.1f s and 4 of 120 s ...\n", seconds);
    const std::vector<std::string> short_files = make_tones(dir, "short", 40, seconds);
    const std::vector<std::string> long_files = make_tones(dir, "long", 4, 120.0);

    tk::Interp interp(argv[0]);
    load_dnd(interp);
    MainWindow app(interp, ".");
    interp.eval({"wm", "deiconify", "."});
    tk::pump_until([] { return false; }, 300);

    char what[64];
    std::snprintf(what, sizeof what, "40 files of %.1f s", seconds);
    compare_with_shell(app, dir, short_files, what, rounds);
    compare_with_shell(app, dir, long_files, "4 files of 120 s", std::max(2, rounds / 2));
    // The window while the default batch keeps every processor busy.
    timed_batch(app, short_files, default_jobs(), &interp);
    if (!fake.empty()) latency_during_batch(app, interp, dir, fake);
    posts_during_long_file(app, interp);
    fs::remove_all(dir);
    return 0;
}
