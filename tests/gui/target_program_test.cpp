// The program itself with its settings: a damaged settings file, or a named
// pipe in its place, costs one line on standard error and the window comes
// up with the defaults; two windows open at once keep each other's changes;
// and --target chooses for one run without changing the remembered choice.
// Runs on an X server of its own, so `send quellaro` meets this program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/targets.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro::testing {
namespace {

using Clock = std::chrono::steady_clock;
const std::string BOX = ".main_frame.top_frame.target_frame.target_box";

std::string output_of(const std::vector<std::string>& argv) {
    process::Outcome outcome = process::run(argv, {.keep_stdout = true});
    const auto* finished = std::get_if<process::Finished>(&outcome);
    return finished && finished->exit_status == 0 ? finished->out : "";
}

class TargetProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        send_script = scripts.write("send.tcl", TK_SEND_SCRIPT);
        std::filesystem::create_directories(config.path() / "quellaro");
    }
    void TearDown() override {
        for (const pid_t program : programs) {
            kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
        }
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string settings() const { return config.file("quellaro/settings.conf"); }

    // Starts a program with its standard error in a file of its own; true
    // once its window answers to `app` (Tk names a second program on one
    // display "quellaro #2").
    bool start(const std::vector<std::string>& args, const std::string& app = "quellaro") {
        std::vector<std::string> words = {QUELLARO_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        const pid_t program = spawn(words, {.err = err_path(app)});
        if (program < 0) return false;
        programs.push_back(program);
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until) {
            if (ask_app(app, {"winfo", "exists", BOX}) == "1") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Closes the window as its user would and returns the exit status.
    int close(const std::string& app = "quellaro") {
        const size_t index = app == "quellaro" ? 0 : 1;
        ask_app(app, {"destroy", "."});
        int status = 0;
        waitpid(programs.at(index), &status, 0);
        programs.erase(programs.begin() + static_cast<long>(index));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string ask(const std::vector<std::string>& words) { return ask_app("quellaro", words); }
    std::string ask_app(const std::string& app, const std::vector<std::string>& words) {
        // Bounded: a program that hangs before it serves its events (on a
        // settings file it waits to read) would hold send forever.
        std::vector<std::string> argv = {"timeout", "20", "tclsh8.6", send_script, app};
        argv.insert(argv.end(), words.begin(), words.end());
        return output_of(argv);
    }
    std::string err_path(const std::string& app = "quellaro") const {
        return scripts.file(app == "quellaro" ? "stderr.txt" : "stderr2.txt");
    }

    TempDir config, scripts;
    std::string send_script;
    std::vector<pid_t> programs;
};

TEST_F(TargetProgram, ADamagedSettingsFileSaysSoInOneLineAndGivesTheDefaults) {
    const std::string damaged = "target=netflix\ndual_mono=maybe\nwindow=3x4\n";
    config.write("quellaro/settings.conf", damaged);
    ASSERT_TRUE(start({}));
    EXPECT_EQ(ask({BOX, "get"}), default_target().name);
    EXPECT_EQ(close(), 0);
    const std::string said = read_bytes(err_path());
    EXPECT_TRUE(said.starts_with("quellaro: settings file " + settings() + ": ")) << said;
    EXPECT_NE(said.find("'netflix'"), std::string::npos) << said;
    EXPECT_NE(said.find("dual_mono"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    EXPECT_EQ(read_bytes(settings()), damaged);
}

TEST_F(TargetProgram, TheCommandLinesTargetHoldsForOneRunAndTheRememberedOneAfter) {
    config.write("quellaro/settings.conf", "target=podcast\n");
    ASSERT_TRUE(start({"--target", "ebu-r128"}));
    EXPECT_EQ(ask({BOX, "get"}), find_target("ebu-r128")->name);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(read_bytes(err_path()), "");
    EXPECT_EQ(read_bytes(settings()), "target=podcast\n");

    ASSERT_TRUE(start({}));
    EXPECT_EQ(ask({BOX, "get"}), find_target("podcast")->name);
    EXPECT_EQ(close(), 0);
}

TEST_F(TargetProgram, TwoWindowsKeepEachOthersChanges) {
    config.write("quellaro/settings.conf", "target=podcast\n");
    const std::string second = "quellaro #2";
    ASSERT_TRUE(start({}));
    ASSERT_TRUE(start({}, second));
    // The first picks EBU R 128 in its chooser...
    ASSERT_EQ(ask({BOX, "set", find_target("ebu-r128")->name}), "");
    ask({"event", "generate", BOX, "<<ComboboxSelected>>"});
    EXPECT_EQ(read_bytes(settings()), "target=ebu-r128\n");
    // ...then the second, which read the file before that, ticks Dual mono.
    EXPECT_EQ(ask_app(second, {BOX, "get"}), find_target("podcast")->name);
    ask_app(second, {".main_frame.top_frame.target_frame.dual_mono_btn", "invoke"});
    EXPECT_EQ(read_bytes(settings()), "target=ebu-r128\ndual_mono=true\n");
    EXPECT_EQ(close(second), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(read_bytes(err_path()), "");
    EXPECT_EQ(read_bytes(err_path(second)), "");
}

TEST_F(TargetProgram, ANamedPipeForSettingsCostsOneLineAndTheWindowComesUp) {
    ASSERT_EQ(mkfifo(settings().c_str(), 0600), 0);
    ASSERT_TRUE(start({})) << "the window never came up";
    EXPECT_EQ(ask({BOX, "get"}), default_target().name);
    // A change is not saved into the pipe, and says so.
    ask({".main_frame.top_frame.target_frame.dual_mono_btn", "invoke"});
    EXPECT_EQ(close(), 0);
    const std::string said = read_bytes(err_path());
    EXPECT_TRUE(said.starts_with("quellaro: settings file " + settings() +
                                 ": cannot be read (it is a named pipe, not a regular file)"))
        << said;
    EXPECT_NE(said.find("not saved"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_TRUE(std::filesystem::is_fifo(settings()));
}

TEST_F(TargetProgram, AnUnknownTargetIsAUsageErrorThatListsTheNames) {
    unsetenv("DISPLAY");
    process::Outcome outcome =
        process::run({QUELLARO_PROGRAM, "--target", "netflix"}, {.keep_stdout = true});
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const auto& run = std::get<process::Finished>(outcome);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find("netflix"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(target_names_text()), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quellaro::testing
