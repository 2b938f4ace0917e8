// Stopping every running child as the program ends, on Windows. Refusing new
// children lasts for the rest of the process, so this test has its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include "base/paths.hpp"
#include "base/resource_path.hpp"
#include "measure/process.hpp"

namespace {

namespace fs = std::filesystem;
using quellaro::program_directory;
using quellaro::utf8_from_path;
namespace process = quellaro::process;

TEST(StopAll, StopsARunningChildAndRefusesNewOnes) {
    std::random_device rd;
    const fs::path dir =
        fs::temp_directory_path() / ("quellaro stop " + std::to_string(GetCurrentProcessId()) +
                                     "-" + std::to_string(rd() % 1000000));
    fs::create_directories(dir);
    const fs::path pidfile = dir / "pid.txt";
    const fs::path input = dir / "long.wav";
    std::ofstream(input) << "x";
    // Far longer than any test may take: only the stop ends it early.
    std::ofstream(dir / "long.wav.fake", std::ios::binary)
        << "pidfile " << utf8_from_path(pidfile) << "\nsleep 600000\n";
    const std::string fake = utf8_from_path(fs::path(program_directory()) / "fake_ffmpeg.exe");

    process::Outcome outcome;
    std::thread worker([&] { outcome = process::run({fake, "-i", utf8_from_path(input)}); });
    // The child has started once it wrote its process id.
    for (int i = 0; i < 6000 && !fs::exists(pidfile); ++i) Sleep(10);
    const bool started = fs::exists(pidfile);

    process::terminate_all_and_refuse_new();
    worker.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    EXPECT_NE(std::get<process::Finished>(outcome).exit_status, 0);

    const auto refused = process::run({fake, "-i", utf8_from_path(input)});
    ASSERT_TRUE(std::holds_alternative<process::Failed>(refused));
    EXPECT_FALSE(std::get<process::Failed>(refused).not_found);
    EXPECT_EQ(std::get<process::Failed>(refused).message(), "The program is closing.");

    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
