// The child process layer: starting, draining both streams, exit statuses,
// start failures, and what the child inherits.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/resource_path.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

// Waits (generously) until the file exists and holds a whole line.
std::string wait_for_line(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_bytes(path);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Runs the fake with a behaviour file: `directives` then, after "---", the
// bytes for standard error.
process::Outcome run_fake(const TempDir& dir, const std::string& directives,
                          const std::string& err_text = "", bool keep_stdout = false) {
    const std::string input = dir.write("in.wav", "");
    dir.write("in.wav.fake", directives + "\n---\n" + err_text);
    return process::run({testing::fake_ffmpeg_binary(), "-i", input}, {.keep_stdout = keep_stdout});
}

std::map<int, std::string> open_descriptors(const std::string& listing) {
    std::map<int, std::string> fds;
    std::istringstream lines(listing);
    int fd;
    std::string target;
    while (lines >> fd && std::getline(lines >> std::ws, target)) fds[fd] = target;
    return fds;
}

std::map<int, std::string> own_descriptors() {
    std::map<int, std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec) fds[std::stoi(entry.path().filename().string())] = target.string();
    }
    return fds;
}

// No child of this process is left, running or as a zombie.
bool no_child_left() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcessRun, DrainsFloodsOnBothStreamsAtOnce) {
    // Far beyond a pipe's buffer on both streams, interleaved by the child:
    // reading one stream to its end before the other would stall forever.
    TempDir dir;
    constexpr long OUT = 24 << 20, ERR = 20 << 20;
    auto outcome = run_fake(
        dir, "stdout " + std::to_string(OUT) + "\nstderr " + std::to_string(ERR) + "\nexit 3",
        "tail\n", true);
    auto* done = std::get_if<process::Finished>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->exit_status, 3);
    EXPECT_EQ(done->out.size(), static_cast<size_t>(OUT));
    EXPECT_EQ(done->err.size(), static_cast<size_t>(ERR) + 5);
    // Every byte in its place across the collector's pieces.
    EXPECT_EQ(done->err.find_first_not_of('x'), static_cast<size_t>(ERR));
    EXPECT_EQ(done->err.substr(done->err.size() - 5), "tail\n");
    EXPECT_EQ(done->out.find_first_not_of('x'), std::string::npos);
}

TEST(ProcessRun, HandsStandardErrorOnAsItArrives) {
    TempDir dir;
    const std::string input = dir.write("in.wav", "");
    const std::string pidfile = dir.file("pid");
    // Twenty frames, 50 ms apart: the first pieces come while the child
    // still has most of a second to run.
    dir.write("in.wav.fake",
              "pidfile " + pidfile + "\nframes 20\nframe_pause 50\nexit 4\n---\nend");
    std::string streamed;
    size_t pieces = 0;
    bool child_was_running = false;
    const auto caller = std::this_thread::get_id();
    process::RunOptions options;
    options.on_stderr = [&](std::string_view piece) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        if (pieces++ == 0) {
            const std::string pid = read_bytes(pidfile);
            std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
            std::string field;
            stat >> field >> field >> field;  // pid, name, state
            child_was_running = field != "Z" && !field.empty();
        }
        streamed += piece;
    };
    auto outcome = process::run({testing::fake_ffmpeg_binary(), "-i", input}, options);
    auto* done = std::get_if<process::Finished>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->exit_status, 4);
    EXPECT_TRUE(done->err.empty());
    EXPECT_TRUE(child_was_running);
    EXPECT_GT(pieces, 1u);
    size_t frames = 0;
    for (size_t at = streamed.find("] t: "); at != std::string::npos;
         at = streamed.find("] t: ", at + 1))
        ++frames;
    EXPECT_EQ(frames, 20u);
    EXPECT_NE(streamed.find("] Summary:\n"), std::string::npos);
    EXPECT_EQ(streamed.substr(streamed.size() - 3), "end");
}

TEST(ProcessRun, ThrowingStreamCallbackStopsTheChild) {
    TempDir dir;
    const std::string input = dir.write("in.wav", "");
    dir.write("in.wav.fake", "frames 100000\nframe_pause 100");
    process::RunOptions options;
    options.on_stderr = [](std::string_view) { throw std::runtime_error("enough"); };
    EXPECT_THROW(process::run({testing::fake_ffmpeg_binary(), "-i", input}, options),
                 std::runtime_error);
    EXPECT_TRUE(no_child_left());
}

TEST(ProcessRun, StandardOutputIsDroppedUnlessAskedFor) {
    TempDir dir;
    auto outcome = run_fake(dir, "stdout 300000", "err bytes \xff\n");
    auto* done = std::get_if<process::Finished>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->out.empty());
    EXPECT_EQ(done->err, "err bytes \xff\n");  // raw, undecoded
}

TEST(ProcessRun, ReportsTheExitStatus) {
    TempDir dir;
    for (int status : {0, 1, 2, 69, 255}) {
        auto outcome = run_fake(dir, "exit " + std::to_string(status));
        auto* done = std::get_if<process::Finished>(&outcome);
        ASSERT_NE(done, nullptr) << status;
        EXPECT_EQ(done->exit_status, status);
    }
}

TEST(ProcessRun, ChildEndedBySignalReportsNonZero) {
    TempDir dir;
    const std::string pidfile = dir.file("pid");
    process::Outcome outcome;
    std::thread runner([&] { outcome = run_fake(dir, "pidfile " + pidfile + "\nsleep 600000"); });
    const std::string pid = wait_for_line(pidfile);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    runner.join();
    auto* done = std::get_if<process::Finished>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->exit_status, 128 + SIGTERM);
    EXPECT_TRUE(no_child_left());
}

TEST(ProcessRun, StartFailuresSayWhy) {
    TempDir dir;
    const std::string plain = dir.write("plain", "not a program\n");
    const std::string garbage = dir.write("garbage", "neither a script nor a binary\n");
    ::chmod(garbage.c_str(), 0755);
    const std::string orphan_script = dir.write("orphan", "#!/nonexistent/interpreter\n");
    ::chmod(orphan_script.c_str(), 0755);
    fs::create_directory(dir.path() / "folder");

    // The bare name is looked up on PATH only: an empty folder first and
    // nothing else.
    fs::create_directory(dir.path() / "empty");
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", dir.file("empty").c_str(), 1);

    struct Expect {
        std::string program;
        bool not_found;
        int error;
    };
    for (const Expect& e : {
             Expect{"quellaro-no-such-program", true, ENOENT},
             Expect{dir.file("missing"), true, ENOENT},
             Expect{dir.file("missing/ffmpeg.exe"), true, ENOENT},
             Expect{plain, false, EACCES},  // no execute permission
             Expect{dir.file("folder"), false, EACCES},
             Expect{garbage, false, ENOEXEC},
             // The file is there, only its interpreter is not.
             Expect{orphan_script, false, ENOENT},
         }) {
        auto outcome = process::run({e.program, "-i", "x"});
        auto* failed = std::get_if<process::Failed>(&outcome);
        ASSERT_NE(failed, nullptr) << e.program;
        EXPECT_EQ(failed->not_found, e.not_found) << e.program;
        EXPECT_EQ(failed->error, std::error_code(e.error, std::generic_category())) << e.program;
        EXPECT_EQ(failed->message(), std::strerror(e.error)) << e.program;
    }
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(no_child_left());
}

TEST(ProcessRun, ChildReadsTheNullDeviceAndGetsTwoPipes) {
    TempDir dir;
    // Descriptors this process holds without close-on-exec, as a library or
    // another thread might leave them.
    const int stray = ::open("/dev/null", O_RDONLY);
    int stray_pipe[2];
    ASSERT_EQ(::pipe(stray_pipe), 0);
    ASSERT_GE(stray, 0);

    const std::string listing = dir.file("fds");
    auto outcome = run_fake(dir, "fdlist " + listing);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));

    // Nothing typed in the program's terminal reaches the tool, whatever
    // this process has as its standard input (even nothing at all).
    const auto child = open_descriptors(read_bytes(listing));
    ASSERT_EQ(child.size(), 3u) << read_bytes(listing);
    EXPECT_EQ(child.at(0), "/dev/null");
    EXPECT_EQ(child.at(1).rfind("pipe:", 0), 0u) << child.at(1);
    EXPECT_EQ(child.at(2).rfind("pipe:", 0), 0u) << child.at(2);
    EXPECT_NE(child.at(1), child.at(2));

    ::close(stray);
    ::close(stray_pipe[0]);
    ::close(stray_pipe[1]);
}

// The process group of a running process, from /proc.
int process_group(int pid) {
    std::istringstream stat(read_bytes("/proc/" + std::to_string(pid) + "/stat"));
    std::string text = stat.str();
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    char state;
    int parent = 0, group = 0;
    rest >> state >> parent >> group;
    return group;
}

// A shell as the tool, so the tests can make it start a grandchild. Writes
// the grandchild's pid to `pidfile`.
std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(ProcessRun, ChildLeadsItsOwnProcessGroup) {
    TempDir dir;
    const std::string pidfile = dir.file("pid");
    process::StopSignal stop;
    process::Outcome outcome;
    std::thread runner([&] {
        const std::string input = dir.write("in.wav", "");
        dir.write("in.wav.fake", "pidfile " + pidfile + "\nsleep 600000\n");
        outcome = process::run({testing::fake_ffmpeg_binary(), "-i", input}, {.stop = &stop});
    });
    const int pid = std::stoi("0" + wait_for_line(pidfile));
    ASSERT_GT(pid, 0);
    // Job control signals for the program's group (a background job that
    // touches the terminal) never reach the tool, nor the tool's the program.
    EXPECT_EQ(process_group(pid), pid);
    EXPECT_NE(process_group(pid), ::getpgrp());
    stop.stop();
    runner.join();
    EXPECT_TRUE(std::holds_alternative<process::Stopped>(outcome));
}

TEST(StopSignal, EndsEveryRunItWatchesWithWhatTheyStarted) {
    TempDir dir;
    process::StopSignal stop;
    constexpr size_t RUNS = 3;
    std::vector<process::Outcome> outcomes(RUNS);
    std::vector<std::thread> runners;
    for (size_t i = 0; i < RUNS; ++i) {
        const std::string grandchild = dir.file("grandchild" + std::to_string(i));
        runners.emplace_back([&, i, grandchild] {
            outcomes[i] = process::run(
                shell("sleep 600 & echo $! > '" + grandchild + "'; echo started >&2; wait"),
                {.stop = &stop});
        });
    }
    std::vector<int> grandchildren;
    for (size_t i = 0; i < RUNS; ++i) {
        grandchildren.push_back(
            std::stoi("0" + wait_for_line(dir.file("grandchild" + std::to_string(i)))));
        ASSERT_TRUE(testing::process_running(grandchildren.back()));
    }
    EXPECT_FALSE(stop.stopped());
    stop.stop();
    EXPECT_TRUE(stop.stopped());
    for (std::thread& t : runners) t.join();
    for (size_t i = 0; i < RUNS; ++i) {
        EXPECT_TRUE(std::holds_alternative<process::Stopped>(outcomes[i])) << i;
        // A killed process is gone once the kill has been delivered.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (testing::process_running(grandchildren[i]) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(testing::process_running(grandchildren[i])) << "the whole group ends";
    }
    // A run given the signal after stop() never starts.
    const std::string late = dir.file("late");
    EXPECT_TRUE(std::holds_alternative<process::Stopped>(
        process::run(shell("echo > '" + late + "'"), {.stop = &stop})));
    EXPECT_FALSE(fs::exists(late));
    EXPECT_TRUE(no_child_left());
}

TEST(StopSignal, ARunThatEndsByItselfIsNotStopped) {
    process::StopSignal stop;
    auto outcome = process::run(shell("echo done >&2; exit 4"), {.stop = &stop});
    auto* done = std::get_if<process::Finished>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->exit_status, 4);
    EXPECT_EQ(done->err, "done\n");
    stop.stop();  // nothing left to end
    EXPECT_TRUE(no_child_left());
}

// Whether the process is gone (or a zombie) within a generous while: a
// killed process takes a moment to go.
bool ends_soon(int pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testing::process_running(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !testing::process_running(pid);
}

// A tool that exits while something it started still holds its pipes: what
// the pipes held is read, and the run ends after a short grace instead of
// waiting for the grandchild. The grandchild ends with the run, unless it
// left the tool's process group (then it is beyond reach, as intended).
TEST(ProcessRun, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
    TempDir dir;
    const std::string grandchild = dir.file("grandchild");
    for (const char* detach : {"", "setsid "}) {
        const auto start = std::chrono::steady_clock::now();
        auto outcome = process::run(shell(std::string(detach) + "sleep 600 & echo $! > '" +
                                          grandchild + "'; echo summary >&2; echo out; exit 3"),
                                    {.keep_stdout = true});
        const auto took = std::chrono::steady_clock::now() - start;
        const int pid = std::stoi("0" + wait_for_line(grandchild));
        ASSERT_GT(pid, 0);
        if (*detach) {
            EXPECT_TRUE(testing::process_running(pid)) << detach;
            ::kill(pid, SIGKILL);
        } else {
            EXPECT_TRUE(ends_soon(pid)) << "the grandchild outlived the run";
            if (testing::process_running(pid)) ::kill(pid, SIGKILL);
        }
        auto* done = std::get_if<process::Finished>(&outcome);
        ASSERT_NE(done, nullptr) << detach;
        EXPECT_EQ(done->exit_status, 3);
        EXPECT_EQ(done->err, "summary\n");
        EXPECT_EQ(done->out, "out\n");
        // Far below the grandchild's 600 s; the grace itself is 0.1 s.
        EXPECT_LT(took, std::chrono::seconds(30)) << detach;
    }
    EXPECT_TRUE(no_child_left());
}

// A wrapper script that starts a helper in the background, away from the
// pipes, and ends normally: the helper ends with the run.
TEST(ProcessRun, WhatTheToolLeftRunningEndsWithTheRun) {
    TempDir dir;
    const std::string grandchild = dir.file("grandchild");
    auto outcome = process::run(
        shell("sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '" + grandchild + "'; exit 0"));
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const int pid = std::stoi("0" + wait_for_line(grandchild));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ends_soon(pid)) << "the grandchild outlived the run";
    if (testing::process_running(pid)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(no_child_left());
}

// The tool and what it starts run below the program's own priority, so a
// batch that fills every processor leaves the program (the window) first in
// line.
TEST(ProcessRun, TheToolAndItsChildrenRunAtALowerPriority) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const int expected = std::min(own + 10, 19);
    // coreutils' nice prints the niceness it runs at; the shell (the tool)
    // starts both.
    auto outcome = process::run(shell("nice; nice"), {.keep_stdout = true});
    auto* done = std::get_if<process::Finished>(&outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->exit_status, 0);
    const std::string line = std::to_string(expected) + "\n";
    EXPECT_EQ(done->out, line + line);
    // Unchanged itself.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
}

TEST(ProcessRun, LeavesNoDescriptorAndNoZombieBehind) {
    TempDir dir;
    const auto before = own_descriptors();
    run_fake(dir, "stderr 200000\nexit 1");
    run_fake(dir, "stdout 200000", "", true);
    process::run({dir.file("missing")});
    process::run({dir.write("plain", "x")});
    EXPECT_EQ(own_descriptors(), before);
    EXPECT_TRUE(no_child_left());
}

TEST(ProcessRun, ProgramDirectoryHoldsThisTestProgram) {
    const std::string dir = program_directory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    EXPECT_EQ(fs::canonical("/proc/self/exe").parent_path(), fs::path(dir));
}

}  // namespace
}  // namespace quellaro
