// The real program, driven as a person would: Select Files through the real
// open dialog, a slow ffmpeg on PATH, then the window closed through the window
// manager protocol while the file is measured.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "process.hpp"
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

// The first window whose name is exactly `name`, waiting up to timeout_s.
unsigned long wait_for_window(const std::string& name, int timeout_s) {
    const auto until = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < until) {
        std::istringstream ids(tool_output({"xdotool", "search", "--name", "^" + name + "$"}));
        unsigned long id = 0;
        if (ids >> id) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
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
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&program, exe.c_str(), nullptr, nullptr, argv, environ), 0);

    const unsigned long window = wait_for_window("Quellaro", 60);
    ASSERT_NE(window, 0u) << "the window did not appear";
    // "Select Files" is the first button at the top left.
    const std::string w = std::to_string(window);
    const auto until = Clock::now() + std::chrono::seconds(60);
    unsigned long dialog = 0;
    while (!dialog && Clock::now() < until) {
        tool_output({"xdotool", "mousemove", "--window", w, "40", "25", "click", "1"});
        dialog = wait_for_window("Select media files", 2);
    }
    ASSERT_NE(dialog, 0u) << "the open dialog did not appear";
    // The dialog's file name entry has the focus within the dialog.
    tool_output({"xdotool", "windowfocus", "--sync", std::to_string(dialog)});
    tool_output({"xdotool", "type", "--delay", "10", media});
    tool_output({"xdotool", "key", "Return"});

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

}  // namespace
}  // namespace quellaro::testing
