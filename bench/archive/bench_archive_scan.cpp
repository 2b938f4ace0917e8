// quellaro-scan at archive size, with the fake ffmpeg of the tests.
//
// 1. The intake alone, in this process: LIST paths (default 1,000,000, in
//    the shape of an archive's, "/archive/NNN/NNN/take-NNNNNNN.wav"; they need
//    not exist, since a name that names nothing is still planned) read from
//    a list file and planned. Prints the time and the heap at its peak,
//    against the bytes of the paths themselves (goal: well under twice them
//    plus a fixed cost per path, never the list held twice).
// 2. The whole program on that list (-o /dev/null): every file missing, so
//    no ffmpeg starts; wall time and the program's peak resident memory.
// 3. A first run with --db over FIRST real files (default 2,000), each
//    measured with the fake: the cost a file of the database adds (a commit
//    that reaches the disk) against the same run without it.
// 4. FILES real, one-byte files (default 100,000) in a folder tree, their
//    results put into a database directly (one transaction; a first run
//    through the fake would spend its time starting processes, about 17 ms
//    a file here), then a run over the same unchanged files (goal: no ffmpeg
//    start, a few stat calls a file): wall time, peak resident memory, ffmpeg
//    starts.
//
//     build/bench/archive/bench_archive_scan [LIST] [FILES] [FIRST] [WORK_FOLDER]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/archive_intake.hpp"
#include "engine/batch_rules.hpp"
#include "engine/results_db.hpp"
#include "support/counting_heap.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ChildRun {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
};

ChildRun run_scan(const std::vector<std::string>& args) {
    std::vector<std::string> words{QUELLARO_SCAN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A child started by posix_spawn shares this process's memory until its
    // exec, and its peak counts this process's: what is free goes back first.
    malloc_trim(0);
    const auto start = Clock::now();
    pid_t pid = -1;
    ChildRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = seconds_since(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.max_rss_kb = usage.ru_maxrss;
    return run;
}

size_t lines_in(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    // The fake logs "<argc>" and then one line per argument; a run's first
    // line is its argument count alone.
    while (std::getline(in, line))
        if (!line.empty() && line.find(':') == std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t listed = argc > 1 ? std::stoul(argv[1]) : 1000000;
    const size_t files = argc > 2 ? std::stoul(argv[2]) : 100000;
    const size_t first_files = argc > 3 ? std::stoul(argv[3]) : 2000;
    const fs::path work = argc > 4 ? fs::path(argv[4])
                                   : fs::temp_directory_path() /
                                         ("quellaro-bench-archive-" + std::to_string(getpid()));
    fs::create_directories(work / "bin");
    fs::copy_file(QUELLARO_FAKE_FFMPEG, work / "bin" / "ffmpeg",
                  fs::copy_options::overwrite_existing);
    const std::string path_env = (work / "bin").string() + ":" + std::getenv("PATH");
    setenv("PATH", path_env.c_str(), 1);

    // The list (for 2 and 1).
    const std::string list = (work / "list").string();
    size_t path_bytes = 0;
    {
        std::ofstream out(list, std::ios::binary);
        char name[96];
        for (size_t i = 0; i < listed; ++i) {
            const int n = std::snprintf(name, sizeof name, "/archive/%03zu/%03zu/take-%07zu.wav\n",
                                        i % 997, i % 101, i);
            out.write(name, n);
            path_bytes += static_cast<size_t>(n - 1);
        }
    }
    // 2. The whole program on the list.
    ChildRun whole = run_scan({"--files-from", list, "-o", "/dev/null"});
    std::printf(
        "quellaro-scan --files-from (%zu missing files): exit %d, %.2f s, peak RSS %.1f MB\n",
        listed, whole.status, whole.seconds, static_cast<double>(whole.max_rss_kb) / 1e3);

    // 3. A first run with the database, against one without.
    const std::string first_list = (work / "first-list").string();
    {
        std::ofstream out(first_list, std::ios::binary);
        fs::create_directories(work / "first");
        for (size_t i = 0; i < first_files; ++i) {
            const fs::path file = work / "first" / ("take-" + std::to_string(i) + ".wav");
            std::ofstream(file).put('x');
            out << file.string() << '\n';
        }
    }
    const std::string log = (work / "argv.log").string();
    setenv("QUELLARO_FAKE_ARGV_LOG", log.c_str(), 1);
    const ChildRun plain = run_scan({"--files-from", first_list, "-o", "/dev/null"});
    const ChildRun first = run_scan(
        {"--db", (work / "first.db").string(), "--files-from", first_list, "-o", "/dev/null"});
    std::printf(
        "first run over %zu files: %.1f s without --db, %.1f s with it (%.1f ms a file "
        "more); exit %d\n",
        first_files, plain.seconds, first.seconds,
        (first.seconds - plain.seconds) * 1e3 / static_cast<double>(first_files), first.status);
    fs::remove(log);

    // 4. Real files, a filled database, a second run.
    const std::string real_list = (work / "real-list").string();
    const std::string db = (work / "r.db").string();
    {
        std::ofstream out(real_list, std::ios::binary);
        std::vector<quellaro::StoredFile> stored;
        const std::string settings = quellaro::settings_key(quellaro::MeasureOptions{});
        for (size_t i = 0; i < files; ++i) {
            const fs::path folder = work / "files" / std::to_string(i % 100);
            if (i < 100) fs::create_directories(folder);
            const fs::path file = folder / ("take-" + std::to_string(i) + ".wav");
            std::ofstream(file).put('x');
            out << file.string() << '\n';
            const std::optional<quellaro::FileStamp> stamp = quellaro::file_stamp(file.string());
            quellaro::StoredFile s;
            s.path = file.string();
            s.settings = settings;
            s.size = stamp->size;
            s.mtime_ns = stamp->mtime_ns;
            s.records.push_back(*quellaro::record_for(
                s.path, quellaro::MeasurementResult::measured({-23.0, -23.0, 0.0})));
            stored.push_back(std::move(s));
        }
        quellaro::ResultsDb(db, quellaro::ResultsDb::Mode::read_write).store(stored);
    }
    const ChildRun second =
        run_scan({"--db", db, "--files-from", real_list, "-o", (work / "second.csv").string()});
    std::printf(
        "run over %zu unchanged files with --db: exit %d, %.2f s, peak RSS %.1f MB, %zu "
        "ffmpeg starts, database %.1f MB\n",
        files, second.status, second.seconds, static_cast<double>(second.max_rss_kb) / 1e3,
        fs::exists(log) ? lines_in(log) : 0, static_cast<double>(fs::file_size(db)) / 1e6);
    // 1. The intake alone, last: the programs above start from a small
    // process, whose memory a child's peak would otherwise count.
    heap::reset_peak();
    const size_t base = heap::in_use;
    const auto start = Clock::now();
    size_t queued = 0;
    {
        quellaro::ArchiveIntake intake(false, std::nullopt);
        quellaro::read_name_list(list, false,
                                 [&](std::string&& name) { intake.add(std::move(name)); });
        queued = intake.finish().queue.size();
    }
    const double intake_seconds = seconds_since(start);
    std::printf(
        "intake of %zu listed paths (%zu planned): %.2f s, heap peak %.1f MB "
        "(the paths' own bytes: %.1f MB; %.0f bytes a path)\n",
        listed, queued, intake_seconds, static_cast<double>(heap::peak - base) / 1e6,
        static_cast<double>(path_bytes) / 1e6,
        static_cast<double>(heap::peak - base) / static_cast<double>(listed));

    if (argc <= 4) fs::remove_all(work);
    return 0;
}
