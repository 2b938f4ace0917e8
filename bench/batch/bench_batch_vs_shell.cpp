// A batch of 40 short real files against the same ffmpeg commands run one
// after another by a shell, side by side in one run, alternating so that both
// see the same machine. Goal: the batch takes at most 1.03 times as long.
//
// Runs under an X server with ffmpeg on PATH:
//     xvfb-run -a build/bench/batch/bench_batch_vs_shell [SECONDS_PER_FILE] [ROUNDS]
#include <sys/wait.h>
#include <unistd.h>

#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app.hpp"
#include "measurement.hpp"
#include "threads.hpp"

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

// Runs argv and waits; true when it exited with status 0.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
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

}  // namespace

int main(int argc, char** argv) {
    using namespace quellaro;
    const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 4;
    const int files = 40;

    char tmpl[] = "/tmp/quellaro-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    std::vector<std::string> paths;
    std::printf("generating %d files of %.1f s ...\n", files, seconds);
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tone_%02d.wav", i);
        paths.push_back((dir / name).string());
        const std::string expr =
            "aevalsrc=exprs='0.0707*sin(2*PI*" + std::to_string(200 + 20 * i) +
            "*t)|0.0707*sin(2*PI*1000*t)':s=48000:d=" + std::to_string(seconds);
        if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", expr,
                  paths.back()})) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", paths.back().c_str());
            return 1;
        }
    }

    // Exactly the commands the batch runs, joined for the shell.
    const std::string threads = std::to_string(analysis_thread_count().threads);
    std::string script;
    for (const std::string& p : paths)
        script += quoted(get_ffmpeg_path()) + " -i " + quoted(p) + " -vn -threads " + threads +
                  " -af ebur128=peak=true -f null - 2>/dev/null\n";

    tk::Interp interp(argv[0]);
    DND_AVAILABLE = load_dnd(interp);
    AudioAnalyzerApp app(interp, ".");
    interp.eval({"wm", "deiconify", "."});
    tk::pump_until([] { return false; }, 300);

    // Alternating which goes first, so that neither always runs on a warmer
    // or a quieter machine; each round gives one ratio.
    std::vector<double> shell, batch, ratio;
    auto run_shell = [&] {
        const auto t0 = Clock::now();
        run({"sh", "-c", script});
        shell.push_back(seconds_since(t0));
    };
    auto run_batch = [&] {
        app.clear_output();
        const auto t0 = Clock::now();
        app.process_files(paths);
        // Waiting in the event loop as the program does, not by polling.
        while (app.processing) Tcl_DoOneEvent(TCL_ALL_EVENTS);
        batch.push_back(seconds_since(t0));
        size_t measured = 0;
        for (const ResultRecord& rec : app.results_data)
            if (!rec.error) ++measured;
        if (measured != paths.size()) std::fprintf(stderr, "only %zu measured\n", measured);
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            run_shell();
            run_batch();
        } else {
            run_batch();
            run_shell();
        }
        ratio.push_back(batch.back() / shell.back());
        std::printf("round %d: shell %.3f s, batch %.3f s, ratio %.3f\n", r + 1, shell.back(),
                    batch.back(), ratio.back());
    }
    // The geometric mean of the rounds' ratios: the order effect of
    // alternating rounds cancels in it.
    double log_sum = 0;
    for (double x : ratio) log_sum += std::log(x);
    const double s = median(shell), b = median(batch),
                 q = std::exp(log_sum / static_cast<double>(ratio.size()));
    std::printf("40 files of %.1f s, %d rounds: median shell %.3f s, median batch %.3f s\n",
                seconds, rounds, s, b);
    std::printf("  ratio: geometric mean %.3f, median %.3f; goal 1.03: %s\n", q, median(ratio),
                q <= 1.03 ? "met" : "MISSED");
    fs::remove_all(dir);
    return 0;
}
