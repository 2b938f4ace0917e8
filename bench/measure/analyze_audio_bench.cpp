// analyze_audio on a 60 s file against the same eleven-argument ffmpeg
// command started directly with its output thrown away, interleaved so that
// both see the same machine.
//
//   bench_analyze_audio [--repeat N] [--seconds S]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measure/measurement.hpp"
#include "measure/threads.hpp"

extern char** environ;

namespace {

// How a caller that needs the output would do it in the plainest way: both
// streams on pipes, a poll loop that wakes for every write.
int spawn_drain_and_wait(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) return -1;
    std::string text;
    char buffer[64 * 1024];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                if (p.fd == err[0]) text.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                p.fd = -1;
                --open_count;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int spawn_and_wait(const std::vector<std::string>& args, bool quiet_output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet_output) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall time and the CPU time of this process and its children.
struct Clock {
    double wall, cpu;
    static Clock now() {
        rusage self{}, kids{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &kids);
        auto secs = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return {
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count(),
            secs(self.ru_utime) + secs(self.ru_stime) + secs(kids.ru_utime) + secs(kids.ru_stime)};
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double sum(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 15;
    int seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("quellaro-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "tone 60 s.wav").string();
    const std::string source =
        "aevalsrc=exprs=0.0707*sin(2*PI*1000*t)|0.0707*sin(2*PI*1000*t)"
        ":s=48000:d=" +
        std::to_string(seconds);
    if (spawn_and_wait({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source,
                        "-c:a", "pcm_s16le", file},
                       false) != 0) {
        std::fprintf(stderr, "could not generate %s with ffmpeg\n", file.c_str());
        return 2;
    }
    const std::vector<std::string> direct_args = {
        quellaro::get_ffmpeg_path(),
        "-i",
        file,
        "-vn",
        "-map_metadata",
        "-1",
        "-threads",
        std::to_string(quellaro::analysis_thread_count().threads),
        "-af",
        "ebur128=peak=true",
        "-f",
        "null",
        "-"};

    // One untimed round of each warms the page cache and the loader.
    spawn_and_wait(direct_args, true);
    quellaro::analyze_audio(file);

    // 0: ffmpeg with its output thrown away, 1: ffmpeg drained by a plain
    // poll loop, 2: analyze_audio. The order rotates every round.
    const char* names[3] = {"direct, output to /dev/null", "direct, pipes drained",
                            "analyze_audio"};
    std::vector<double> wall[3], cpu[3];
    for (int r = 0; r < repeat; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int which = (r + k) % 3;
            const Clock a = Clock::now();
            bool ok = true;
            if (which == 2) {
                const quellaro::MeasurementResult m = quellaro::analyze_audio(file);
                ok = !m.failure;
                if (m.failure) std::fprintf(stderr, "analyze_audio: %s\n", m.failure->text.c_str());
            } else if (which == 1) {
                ok = spawn_drain_and_wait(direct_args) == 0;
            } else {
                ok = spawn_and_wait(direct_args, true) == 0;
            }
            if (!ok) return 2;
            const Clock b = Clock::now();
            wall[which].push_back(b.wall - a.wall);
            cpu[which].push_back(b.cpu - a.cpu);
        }
    }
    std::filesystem::remove_all(dir);

    std::printf("file: %d s stereo 48 kHz, %d rotated runs each, ffmpeg -threads %s\n", seconds,
                repeat, direct_args[5].c_str());
    for (int w = 0; w < 3; ++w)
        std::printf("%-28s wall median %7.1f ms, total %8.1f ms; cpu median %6.1f ms\n", names[w],
                    median(wall[w]) * 1e3, sum(wall[w]) * 1e3, median(cpu[w]) * 1e3);
    for (int base = 0; base < 2; ++base)
        std::printf("analyze_audio / %-28s wall median %.3f, wall total %.3f, cpu median %.3f\n",
                    names[base], median(wall[2]) / median(wall[base]),
                    sum(wall[2]) / sum(wall[base]), median(cpu[2]) / median(cpu[base]));
    std::printf("(goal: at most 1.02)\n");
    return 0;
}
