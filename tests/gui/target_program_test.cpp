// The program itself with its settings: a damaged settings file costs one
// line on standard error and the window comes up with the defaults, and
// --target chooses for one run without changing the remembered choice.
// Runs on an X server of its own, so `send quellaro` meets this program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

extern char** environ;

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
        send_script = scripts.write("send.tcl",
                                    "package require Tk\n"
                                    "wm withdraw .\n"
                                    "puts -nonewline [send [lindex $argv 0] [lrange $argv 1 end]]\n"
                                    "exit\n");
        std::filesystem::create_directories(config.path() / "quellaro");
    }
    void TearDown() override {
        if (program > 0) {
            kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
        }
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string settings() const { return config.file("quellaro/settings.conf"); }

    // Starts the program with its standard error in a file; true once its
    // window answers.
    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> words = {QUELLARO_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawn(&program, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until) {
            if (ask({"winfo", "exists", BOX}) == "1") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Closes the window as its user would and returns the exit status.
    int close() {
        ask({"destroy", "."});
        int status = 0;
        waitpid(program, &status, 0);
        program = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string ask(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"tclsh8.6", send_script, "quellaro"};
        argv.insert(argv.end(), words.begin(), words.end());
        return output_of(argv);
    }

    TempDir config, scripts;
    std::string send_script;
    std::string err_path = scripts.file("stderr.txt");
    pid_t program = -1;
};

TEST_F(TargetProgram, ADamagedSettingsFileSaysSoInOneLineAndGivesTheDefaults) {
    const std::string damaged = "target=netflix\ndual_mono=maybe\nwindow=3x4\n";
    config.write("quellaro/settings.conf", damaged);
    ASSERT_TRUE(start({}));
    EXPECT_EQ(ask({BOX, "get"}), default_target().name);
    EXPECT_EQ(close(), 0);
    const std::string said = read_bytes(err_path);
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
    EXPECT_EQ(read_bytes(err_path), "");
    EXPECT_EQ(read_bytes(settings()), "target=podcast\n");

    ASSERT_TRUE(start({}));
    EXPECT_EQ(ask({BOX, "get"}), find_target("podcast")->name);
    EXPECT_EQ(close(), 0);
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
