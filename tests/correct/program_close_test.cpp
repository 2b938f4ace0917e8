// The real program closed while "Correct..." writes a copy: the folder is
// chosen in the real dialog, and the window closed, or the program sent
// SIGTERM, once the unfinished copy is there. The program leaves without
// waiting for its workers, so it must remove that copy itself. Runs on an X
// server of its own: keys typed into the dialog go to this program alone,
// and `send quellaro` meets it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string CORRECT_BTN = ".main_frame.top_frame.correct_btn";

std::string output_of(const std::vector<std::string>& argv) {
    process::Outcome outcome = process::run(argv, {.keep_stdout = true});
    const auto* finished = std::get_if<process::Finished>(&outcome);
    return finished && finished->exit_status == 0 ? finished->out : "";
}

bool wait_until(const std::function<bool()>& done, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

class CorrectProgramClose : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
        send_script = scratch.write("send.tcl", TK_SEND_SCRIPT);
    }
    void TearDown() override {
        if (program > 0) {
            kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
        }
        unsetenv("XDG_CONFIG_HOME");
    }

    std::string ask(const std::vector<std::string>& words) const {
        std::vector<std::string> argv = {"timeout", "20", "tclsh8.6", send_script, "quellaro"};
        argv.insert(argv.end(), words.begin(), words.end());
        return output_of(argv);
    }

    // Presses "Correct..." with the pointer and chooses `folder` in the
    // dialog: its first Return goes into the folder, the second takes it.
    bool choose_folder(const fs::path& folder) const {
        const auto figure = [this](const char* what) {
            return std::atoi(ask({"winfo", what, CORRECT_BTN}).c_str());
        };
        const int x = figure("rootx") + figure("width") / 2;
        const int y = figure("rooty") + figure("height") / 2;
        output_of({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        const unsigned long dialog = wait_for_window("Folder for the corrected copies", 20);
        if (!dialog) return false;
        output_of({"xdotool", "windowfocus", "--sync", std::to_string(dialog)});
        output_of({"xdotool", "type", "--delay", "10", folder.string()});
        output_of({"xdotool", "key", "--delay", "200", "Return", "Return"});
        return true;
    }

    TempDir scratch;
    std::string send_script;
    pid_t program = -1;
};

TEST_F(CorrectProgramClose, LeavesNoUnfinishedCopy) {
    const std::string long_file = scratch.file("long-loud.flac");
    make_with_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=600",
                      "-af", "volume=4", "-ac", "2", "-c:a", "flac"},
                     long_file);
    struct Case {
        const char* name;
        bool by_signal;  // SIGTERM, else the window closed
        int status;
    };
    for (const Case& c : {Case{"closed", false, 0}, Case{"sigterm", true, 128 + SIGTERM}}) {
        SCOPED_TRACE(c.name);
        const fs::path folder = scratch.path() / c.name;
        fs::create_directory(folder);
        program = spawn({QUELLARO_PROGRAM, "--target", "ebu-r128", long_file},
                        {.err = scratch.file(std::string(c.name) + ".err")});
        ASSERT_GT(program, 0);
        ASSERT_TRUE(wait_until([&] { return ask({"winfo", "exists", CORRECT_BTN}) == "1"; }, 60));
        ASSERT_TRUE(wait_until(
            [&] {
                return ask({"set", "::quellaro::status_var"}).starts_with("Completed");
            },
            300));
        ASSERT_TRUE(choose_folder(folder));
        // The unfinished copy: the correction has begun.
        ASSERT_TRUE(wait_until([&] { return !fs::is_empty(folder); }, 120));
        ASSERT_TRUE(ask({"set", "::quellaro::status_var"}).starts_with("Correcting"));
        if (c.by_signal)
            kill(program, SIGTERM);
        else
            ask({"destroy", "."});
        int status = 0;
        waitpid(program, &status, 0);
        program = -1;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

}  // namespace
}  // namespace quellaro::testing
