// The installed program started as a file manager's "Open With" starts it:
// `quellaro PATH...` from a fresh install prefix, on its own X server, with
// the real ffmpeg. What a desktop sees of it is read from X, and what the
// window shows through Tk's own send, by its interpreter name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "measure/process.hpp"
#include "measure/threads.hpp"
#include "test_support.hpp"
#include "x11_props.hpp"

namespace quellaro::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string output_of(const std::vector<std::string>& argv, int* status = nullptr) {
    process::Outcome outcome = process::run(argv, {.keep_stdout = true});
    const auto* finished = std::get_if<process::Finished>(&outcome);
    if (status) *status = finished ? finished->exit_status : -1;
    return finished && finished->exit_status == 0 ? finished->out : "";
}

class InstalledProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        int status = -1;
        const std::string log = output_of(
            {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.path().string()}, &status);
        ASSERT_EQ(status, 0) << "cmake --install failed";
        // tclsh asks the program over Tk's send, with the words as a list.
        send_script = scripts.write("send.tcl", TK_SEND_SCRIPT);
    }
    void TearDown() override {
        if (program > 0) {
            kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
        }
    }
    // Runs the words as one command in the interpreter named quellaro.
    std::string ask(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"tclsh8.6", send_script, "quellaro"};
        argv.insert(argv.end(), words.begin(), words.end());
        return output_of(argv);
    }

    TempDir prefix, scripts;
    std::string send_script;
    pid_t program = -1;
};

TEST_F(InstalledProgram, OpensPathsFromTheCommandLineAsADrop) {
    TempDir media;
    std::filesystem::create_directory(media.path() / "folder");
    make_tone(media.file("folder/one.wav"), 2, 0.0707);
    make_tone(media.file("folder/Two.wav"), 2, 0.3);
    media.write("folder/notes.txt", "words");
    std::filesystem::create_directory(media.path() / "folder" / "sub");
    make_tone(media.file("folder/sub/never.wav"), 1, 0.1);
    make_tone(media.file("loose.wav"), 2, 0.1);

    const std::string exe = (prefix.path() / "bin" / "quellaro").string();
    ASSERT_TRUE(std::filesystem::is_regular_file(exe));
    const std::string folder = media.file("folder"), loose = media.file("loose.wav");
    // The short option with its value attached, as getopt programs take it.
    program = spawn({exe, "-j8", folder, loose});
    ASSERT_GT(program, 0);

    const unsigned long window = wait_for_window("Quellaro", 60);
    ASSERT_NE(window, 0u) << "the window did not appear";
    // Task bars group and name it by its own class; the icon came from the
    // installed resources (the prefix has no resources folder beside bin/).
    EXPECT_EQ(wm_class(window), "quellaro,Quellaro");
    EXPECT_GE(wm_icon_images(window), 1);
    EXPECT_EQ(ask({"winfo", "class", "."}), "Quellaro");
    EXPECT_EQ(ask({"tk", "appname"}), "quellaro");
    // The label tells how many files are measured at once, as --jobs set it.
    EXPECT_EQ(ask({".main_frame.top_frame.thread_label", "cget", "-text"}),
              "Using 8 threads (CPU: " +
                  std::to_string(thread_count_for(std::thread::hardware_concurrency()).processors) +
                  " threads)");

    const auto until = Clock::now() + std::chrono::seconds(120);
    std::string status;
    while (Clock::now() < until) {
        status = ask({"set", "::quellaro::status_var"});
        if (status.starts_with("Completed")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(status, "Completed: 3 files (skipped 1 unsupported)");
    const std::string table = ask({".main_frame.result_frame.result_text", "get", "1.0", "end-1c"});
    EXPECT_NE(table.find("\nloose.wav\t -20.0"), std::string::npos) << table;
    EXPECT_NE(table.find("\none.wav\t -23.0"), std::string::npos) << table;
    EXPECT_NE(table.find("\nTwo.wav\t"), std::string::npos) << table;
    EXPECT_EQ(table.find("never"), std::string::npos) << table;
    EXPECT_EQ(ask({".main_frame.top_frame.export_btn", "cget", "-state"}), "normal");
}

TEST_F(InstalledProgram, UsageErrorsNeedNoWindow) {
    const std::string exe = (prefix.path() / "bin" / "quellaro").string();
    // Without a display Tk could not even start: these answers come first.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    for (const char* bad : {"--bogus", "--jobs"}) {
        SCOPED_TRACE(bad);
        process::Outcome outcome = process::run({exe, bad, "x.wav"}, {.keep_stdout = true});
        ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
        const auto& run = std::get<process::Finished>(outcome);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("\nUsage: quellaro [--jobs N] [--target NAME] [PATH...]\n"),
                  std::string::npos)
            << run.err;
    }
    int status = -1;
    EXPECT_EQ(output_of({exe, "--version"}, &status).rfind("quellaro ", 0), 0u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output_of({exe, "--help"}, &status).rfind("Usage: quellaro [--jobs N]", 0), 0u);
    EXPECT_EQ(status, 0);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(wait_for_window("Quellaro", 1), 0u) << "a window opened";
}

}  // namespace
}  // namespace quellaro::testing
