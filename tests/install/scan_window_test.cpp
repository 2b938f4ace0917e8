// quellaro-scan and the window, given the same files and folders, write the
// same CSV: the window through open_paths (the command line's way in) and
// Export CSV, the scanner as its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "gui_fixture.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro::testing {
namespace {

using ScanMatchesWindow = GuiTest;

TEST_F(ScanMatchesWindow, SameRecordsAsExportCsv) {
    TempDir media, out;
    std::filesystem::create_directory(media.path() / "set");
    make_tone(media.file("set/Zulu \"take\" 2.wav"), 3, 0.3);
    make_tone(media.file("set/alpha.wav"), 2, 0.05);
    make_tone(media.file("set/tiny.wav"), 0.2, 0.1);
    media.write("set/readme.txt", "words");
    media.write("set/broken.flac", "not audio");
    make_tone(media.file("loose, one.wav"), 2, 0.0707);
    const std::vector<std::string> inputs = {media.file("set"), media.file("loose, one.wav"),
                                             media.file("set/alpha.wav")};

    app->open_paths(inputs);
    ASSERT_TRUE(app->processing) << "no batch started";
    ASSERT_TRUE(wait_for_completion());
    const std::string closing = app->status();
    app->ask_save_file = [&](const std::string&) { return out.file("window.csv"); };
    app->export_csv();
    ASSERT_EQ(app->status(), "Exported: " + out.file("window.csv"));

    std::vector<std::string> argv = {QUELLARO_SCAN, "-o", out.file("scan.csv")};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    process::Outcome outcome = process::run(argv);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const auto& scanned = std::get<process::Finished>(outcome);
    EXPECT_EQ(scanned.exit_status, 1);  // the broken file

    const std::string window = read_bytes(out.file("window.csv"));
    EXPECT_EQ(read_bytes(out.file("scan.csv")), window);
    // A real measurement, a failure and a repeat measured once.
    EXPECT_NE(window.find("\r\n\"Zulu \"\"take\"\" 2.wav\","), std::string::npos) << window;
    EXPECT_NE(window.find(",,,,ffmpeg error\r\n"), std::string::npos);
    EXPECT_EQ(std::count(window.begin(), window.end(), '\n'), 6);
    // The window's closing text is the scanner's too.
    EXPECT_EQ(closing, "Completed: 5 files (skipped 1 unsupported)");
    EXPECT_NE(scanned.err.find("\nCompleted: 5 files (skipped 1 unsupported), 1 failed\n"),
              std::string::npos)
        << scanned.err;
}

}  // namespace
}  // namespace quellaro::testing
