// The real program, driven as a person would: Select Files through the real
// open dialog, a slow ffmpeg on PATH, then the window closed through the window
// manager protocol while the file is measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "measure/process.hpp"
#include "test_support.hpp"
#include "wm_delete.hpp"

extern char** environ;

namespace quellaro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Output of a helper tool such as xdotool, or "" when it failed.
std::string tool_output(const std::vector<std::string>& argv) {
    process::Outcome outcome = process::run(argv, {.keep_stdout = true});
    const auto* finished = std::get_if<process::Finished>(&outcome);
    return finished && finished->exit_status == 0 ? finished->out : "";
}

// The real ffmpeg's full path, found on PATH.
std::string which_ffmpeg() {
    std::string out = tool_output({"sh", "-c", "command -v ffmpeg"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Clicks Select Files in the program's window until the open dialog shows,
// then types the path into it.
bool choose_file(unsigned long window, const std::string& path) {
    const std::string w = std::to_string(window);
    const auto until = Clock::now() + std::chrono::seconds(60);
    unsigned long dialog = 0;
    while (!dialog && Clock::now() < until) {
        // "Select Files" is the first button at the top left.
        tool_output({"xdotool", "mousemove", "--window", w, "40", "25", "click", "1"});
        dialog = wait_for_window("Select media files", 2);
    }
    if (!dialog) return false;
    // The dialog's file name entry has the focus within the dialog.
    tool_output({"xdotool", "windowfocus", "--sync", std::to_string(dialog)});
    tool_output({"xdotool", "type", "--delay", "10", path});
    tool_output({"xdotool", "key", "Return"});
    return true;
}

// The state letter of a process from /proc ("T" when stopped), or "".
std::string process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return "";
    const auto close = line.rfind(')');
    return close + 2 < line.size() ? line.substr(close + 2, 1) : "";
}

class ProgramClose : public ::testing::Test {
  protected:
    void TearDown() override {
        // Never leave anything behind, whatever failed.
        if (program > 0) {
            kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
        }
        if (child > 0 && process_running(child)) kill(child, SIGKILL);
    }
    pid_t program = -1;
    pid_t child = -1;
};

TEST_F(ProgramClose, ClosingTheWindowMidMeasurementEndsTheProgramAndItsFfmpeg) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    const std::string pidfile = dir.file("ffmpeg.pid");
    const std::string media = dir.write("slow.wav", "");
    // Far longer than the test waits: only a stopped child is gone in time.
    dir.write("slow.wav.fake", "pidfile " + pidfile + "\nsleep 300000\n");

    const std::string exe = QUELLARO_PROGRAM;
    program = spawn({exe});
    ASSERT_GT(program, 0);

    const unsigned long window = wait_for_window("Quellaro", 60);
    ASSERT_NE(window, 0u) << "the window did not appear";
    ASSERT_TRUE(choose_file(window, media)) << "the open dialog did not appear";
    const auto until = Clock::now() + std::chrono::seconds(60);

    while (!std::filesystem::exists(pidfile) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(pidfile)) << "ffmpeg was not started";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    ASSERT_TRUE(process_running(child));

    ASSERT_TRUE(send_delete_window(window));
    int status = 0;
    pid_t done = 0;
    const auto exit_until = Clock::now() + std::chrono::seconds(60);
    while ((done = waitpid(program, &status, WNOHANG)) == 0 && Clock::now() < exit_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(done, program) << "the program kept running after its window was closed";
    program = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const auto child_until = Clock::now() + std::chrono::seconds(30);
    while (process_running(child) && Clock::now() < child_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(process_running(child)) << "ffmpeg " << child << " outlived the program";
}

// The program started from an interactive shell on a terminal, in the
// foreground and as a background job, measuring with the real ffmpeg. A tool
// that shared the program's terminal and process group would stop the whole
// program (SIGTTOU for the background job, as ffmpeg sets up the terminal).
TEST_F(ProgramClose, OnATerminalInTheForegroundOrInTheBackgroundTheBatchRuns) {
    TempDir dir;
    const std::string media = dir.file("tone.wav");
    make_tone(media, 3.0);
    // The real ffmpeg behind a wrapper that says what the tool was given:
    // its standard input and whether it shares the program's process group.
    TempDir bin;
    const std::string seen = dir.file("seen");
    bin.write("ffmpeg",
              "#!/bin/sh\necho \"$(readlink /proc/self/fd/0) $(ps -o pgid= -p $$) $(ps -o "
              "pgid= -p $PPID)\" >> '" +
                  seen + "'\nexec '" + which_ffmpeg() + "' \"$@\"\n");
    ::chmod(bin.file("ffmpeg").c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    for (const char* job : {"", " &"}) {
        SCOPED_TRACE(*job ? "background" : "foreground");
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slave = ptsname(master);
        const std::string pidfile = dir.file(std::string("program") + (*job ? "bg" : "fg"));

        const pid_t shell = fork();
        if (shell == 0) {
            // A session whose controlling terminal is the pty, as in a
            // terminal emulator, with an interactive shell (job control on).
            setsid();
            const int tty = open(slave.c_str(), O_RDWR);
            if (tty < 0) _exit(127);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            if (tty > 2) close(tty);
            execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(shell, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The program writes its own pid first thing through the shell: $$
        // of an exec'd shell is the program's pid.
        const std::string command = "sh -c 'echo $$ > \"" + pidfile + "\"; exec \"" +
                                    std::string(QUELLARO_PROGRAM) + "\"'" + job + "\n";
        ASSERT_EQ(write(master, command.data(), command.size()),
                  static_cast<ssize_t>(command.size()));
        // Keep the terminal's output flowing, as a terminal emulator would.
        std::atomic<bool> reading{true};
        std::thread drain([&] {
            char buffer[4096];
            while (reading) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 100) > 0 && read(master, buffer, sizeof buffer) <= 0) break;
            }
        });

        const unsigned long window = wait_for_window("Quellaro", 60);
        EXPECT_NE(window, 0u) << "the window did not appear";
        program = std::atoi(read_bytes(pidfile).c_str());
        bool finished = false;
        if (window && program > 0 && choose_file(window, media)) {
            // While a batch runs, Select Files does nothing; once the dialog
            // opens again the batch has ended and the program never stopped.
            const auto until = Clock::now() + std::chrono::seconds(60);
            while (!finished && Clock::now() < until) {
                EXPECT_NE(process_state(program), "T") << "the program was stopped";
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                tool_output({"xdotool", "mousemove", "--window", std::to_string(window), "40", "25",
                             "click", "1"});
                const unsigned long dialog = wait_for_window("Select media files", 1);
                if (dialog) {
                    finished = true;
                    tool_output({"xdotool", "windowfocus", "--sync", std::to_string(dialog)});
                    tool_output({"xdotool", "key", "Escape"});
                }
            }
        }
        EXPECT_TRUE(finished) << "the batch never ended";
        // The tool never reads the terminal and leads a group of its own.
        std::istringstream said(read_bytes(seen));
        std::string input;
        int tool_group = 0, program_group = 0;
        EXPECT_TRUE(said >> input >> tool_group >> program_group) << read_bytes(seen);
        EXPECT_EQ(input, "/dev/null");
        EXPECT_NE(tool_group, program_group);
        std::filesystem::remove(seen);
        if (program > 0) kill(program, SIGKILL);
        program = -1;
        kill(shell, SIGKILL);
        waitpid(shell, nullptr, 0);
        reading = false;
        drain.join();
        close(master);
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

// The program on an X server of the test's own (which a test may end), with
// two files measured at once by a fake ffmpeg that never ends by itself.
class ProgramEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The X server says its display number on a pipe once it listens.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        std::vector<std::string> words{"Xvfb", "-displayfd", "3", "-nolisten",
                                       "tcp",  "-screen",    "0", "1024x768x24"};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawnp(&server, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        ASSERT_EQ(spawned, 0);
        std::string number;
        char c = 0;
        while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
        close(ready[0]);
        ASSERT_FALSE(number.empty()) << "the X server did not start";
        display = ":" + number;
    }
    void TearDown() override {
        for (pid_t* p : {&program, &server}) {
            if (*p > 0) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
        }
        for (int pid : children)
            if (process_running(pid)) kill(pid, SIGKILL);
    }

    // Starts the program on the files and waits until both their ffmpeg run.
    void start_measuring() {
        for (const char* name : {"one.wav", "two.wav"}) {
            const std::string media = dir.write(name, "");
            pidfiles.push_back(dir.file(std::string(name) + ".pid"));
            std::filesystem::remove(pidfiles.back());
            dir.write(std::string(name) + ".fake",
                      "pidfile " + pidfiles.back() + "\nsleep 300000\n");
            paths.push_back(media);
        }
        std::vector<std::string> words{QUELLARO_PROGRAM, "--jobs", "2"};
        words.insert(words.end(), paths.begin(), paths.end());
        std::vector<std::string> env{"DISPLAY=" + display};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
        program = spawn(words, {}, env);
        ASSERT_GT(program, 0);
        const auto until = Clock::now() + std::chrono::seconds(60);
        for (const std::string& pidfile : pidfiles) {
            while (read_pid(pidfile) == 0 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            children.push_back(read_pid(pidfile));
            ASSERT_GT(children.back(), 0) << "ffmpeg was not started for " << pidfile;
            ASSERT_TRUE(process_running(children.back()));
        }
    }
    // The program's wait status once it has ended, or -1 when it did not.
    int wait_for_program_end() {
        int status = 0;
        pid_t done = 0;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while ((done = waitpid(program, &status, WNOHANG)) == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (done != program) return -1;
        program = -1;
        return status;
    }
    void expect_no_child_left() {
        const auto until = Clock::now() + std::chrono::seconds(30);
        for (int pid : children) {
            while (process_running(pid) && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(process_running(pid)) << "ffmpeg " << pid << " outlived the program";
        }
    }

    FakeFfmpegOnPath fake;
    TempDir dir;
    std::vector<std::string> paths, pidfiles;
    std::vector<int> children;
    std::string display;
    pid_t server = -1;
    pid_t program = -1;
};

TEST_F(ProgramEnd, ASignalToEndEndsTheProgramAndEveryFfmpeg) {
    struct Case {
        int signal;
        // How the program ends: as a closed window that says which signal
        // asked, or killed outright (no program can catch SIGKILL: its
        // children go with it all the same).
        bool exits;
    };
    for (const Case c :
         {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGKILL, false}}) {
        SCOPED_TRACE(strsignal(c.signal));
        start_measuring();
        ASSERT_EQ(kill(program, c.signal), 0);
        const int status = wait_for_program_end();
        ASSERT_NE(status, -1) << "the program kept running";
        if (c.exits) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal)
                << "status " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        }
        expect_no_child_left();
        if (::testing::Test::HasFailure()) return;
        children.clear();
        paths.clear();
        pidfiles.clear();
    }
}

TEST_F(ProgramEnd, LosingTheDisplayEndsTheProgramAndEveryFfmpeg) {
    start_measuring();
    ASSERT_EQ(kill(server, SIGTERM), 0);
    waitpid(server, nullptr, 0);
    server = -1;
    const int status = wait_for_program_end();
    ASSERT_NE(status, -1) << "the program kept running without its display";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
    expect_no_child_left();
}

TEST_F(ProgramEnd, TclExitSentFromAnotherProgramEndsEveryFfmpeg) {
    start_measuring();
    // Tk's send, from another Tk program on the same display, as any user's
    // script could: the program's interpreter runs `exit` itself.
    TempDir scripts;
    const std::string script =
        scripts.write("send.tcl", "wm withdraw .\ncatch {send quellaro {exit 3}}\nexit 0\n");
    const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", display.c_str(), 1);
    const process::Outcome sent = process::run({"wish8.6", script});
    ::setenv("DISPLAY", saved.c_str(), 1);
    if (std::holds_alternative<process::Failed>(sent)) GTEST_SKIP() << "no wish8.6 to send from";
    const int status = wait_for_program_end();
    ASSERT_NE(status, -1) << "the program kept running after exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
    expect_no_child_left();
}

}  // namespace
}  // namespace quellaro::testing
