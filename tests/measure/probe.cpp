// A small program that the tests copy into folders of their choosing, so that
// "beside the program" means a place the test controls.
//   probe path                    prints get_ffmpeg_path()
//   probe analyze FILE            prints the result of analyze_audio(FILE)
//   probe twice FILE TOOL         analyses FILE, then copies TOOL beside
//                                 itself as ffmpeg.exe and analyses again
//   probe terminate FILE PIDFILE  analyses FILE on a thread, stops the run
//                                 as the program's end does, then tries again
//   probe limited FILE MB         analyses FILE with the address space capped
//                                 at MB more than now, then tells whether a
//                                 child is left ("skipped" under sanitizers,
//                                 which need the address space for themselves)
//   probe limited_collect FILE MB the same for a run of ffmpeg on FILE that
//                                 collects the whole of standard error
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "base/resource_path.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"

namespace {

using quellaro::MeasurementResult;

std::string show(const std::optional<double>& v) {
    return v ? std::to_string(*v) : "absent";
}

void print(const MeasurementResult& r) {
    if (r.failure)
        std::cout << "error:" << r.failure->text << '\n';
    else
        std::cout << "values:" << show(r.values.integrated_lufs) << '|' << show(r.values.true_peak)
                  << '|' << show(r.values.lra) << '\n';
}

std::string wait_for_line(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        // Through a string stream rather than istreambuf_iterator, which
        // GCC 12 wrongly warns may dereference null.
        std::ostringstream read;
        if (in) read << in.rdbuf();
        const std::string text = std::move(read).str();
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "path") {
        std::cout << quellaro::get_ffmpeg_path() << '\n';
    } else if (mode == "analyze" && argc > 2) {
        print(quellaro::analyze_audio(argv[2]));
    } else if (mode == "twice" && argc > 3) {
        print(quellaro::analyze_audio(argv[2]));
        const auto beside = std::filesystem::path(quellaro::program_directory()) / "ffmpeg.exe";
        std::filesystem::copy_file(argv[3], beside);
        print(quellaro::analyze_audio(argv[2]));
    } else if (mode == "terminate" && argc > 3) {
        MeasurementResult first;
        std::thread worker([&] { first = quellaro::analyze_audio(argv[2]); });
        const std::string pid = wait_for_line(argv[3]);
        if (pid.empty()) return 2;
        quellaro::process::terminate_all_and_refuse_new();
        worker.join();
        print(first);
        // The worker has reaped the child; nothing answers to its pid now.
        const bool gone = ::kill(std::stoi(pid), 0) == -1 && errno == ESRCH;
        std::cout << "gone:" << gone << '\n';
        print(quellaro::analyze_audio(argv[2]));
    } else if ((mode == "limited" || mode == "limited_collect") && argc > 3) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        std::cout << "skipped\n";
#else
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        statm >> pages;
        const rlim_t cap = rlim_t{pages} * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                           rlim_t{std::stoul(argv[3])} * 1024 * 1024;
        const rlimit limit = {cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        if (mode == "limited") {
            print(quellaro::analyze_audio(argv[2]));
        } else {
            const auto outcome = quellaro::process::run({"ffmpeg", "-i", argv[2]});
            if (const auto* failed = std::get_if<quellaro::process::Failed>(&outcome))
                std::cout << "error:" << failed->message() << '\n';
            else
                std::cout << "collected\n";
        }
        const bool none = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
        std::cout << "children left:" << (none ? "none" : "some") << '\n';
#endif
    } else {
        return 2;
    }
    return 0;
}
