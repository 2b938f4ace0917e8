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
    ASSERT_TRUE(app->batch().running()) << "no batch started";
    ASSERT_TRUE(wait_for_completion());
    const std::string closing = app->status_bar().status();
    app->ask_save_file = [&](const std::string&) { return out.file("window.csv"); };
    app->export_csv();
    ASSERT_EQ(app->status_bar().status(), "Exported: " + out.file("window.csv"));

    std::vector<std::string> argv = {QUELLARO_SCAN, "-o", out.file("scan.csv")};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    process::Outcome outcome = process::run(argv);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const auto& scanned = std::get<process::Finished>(outcome);
    EXPECT_EQ(scanned.exit_status, 1);  // the broken file and the tiny one

    const std::string window = read_bytes(out.file("window.csv"));
    EXPECT_EQ(read_bytes(out.file("scan.csv")), window);
    // A real measurement, failures and a repeat measured once.
    EXPECT_NE(window.find("\r\n\"Zulu \"\"take\"\" 2.wav\","), std::string::npos) << window;
    EXPECT_NE(window.find(",,,,ffmpeg error\r\n"), std::string::npos);
    EXPECT_NE(window.find("\r\ntiny.wav," + media.file("set/tiny.wav") + ",,,,Too short\r\n"),
              std::string::npos);
    EXPECT_EQ(std::count(window.begin(), window.end(), '\n'), 6);
    // The window's closing text is the scanner's too.
    EXPECT_EQ(closing, "Completed: 5 files (skipped 1 unsupported)");
    EXPECT_NE(scanned.err.find("\nCompleted: 5 files (skipped 1 unsupported), 2 failed\n"),
              std::string::npos)
        << scanned.err;
}

// Sounds shorter than one 400 ms block of the meter are "Too short" in the
// table, the export and the scanner alike; longer ones, a long silence too,
// keep their values.
TEST_F(ScanMatchesWindow, SoundsShorterThanOneBlockAreTooShortEverywhere) {
    TempDir media, out;
    struct Case {
        const char* name;
        double seconds, amplitude;
        const char* cells;   // the row after the name
        const char* fields;  // the CSV record after the path
    };
    const Case cases[] = {
        {"a 0.1 s.wav", 0.1, 0.0707, "\t(Too short)", ",,,,Too short"},
        {"b 0.3 s.wav", 0.3, 0.0707, "\t(Too short)", ",,,,Too short"},
        {"c 0.39 s.wav", 0.39, 0.0707, "\t(Too short)", ",,,,Too short"},
        {"d 0.41 s.wav", 0.41, 0.0707, "\t -23.0\t -23.0\t   0.0", ",-23.0,-23.0,0.0,"},
        {"e 0.5 s.wav", 0.5, 0.0707, "\t -23.0\t -23.0\t   0.0", ",-23.0,-23.0,0.0,"},
        {"f 5 s silence.wav", 5.0, 0.0, "\t -70.0\t   N/A\t   0.0", ",-70.0,,0.0,"},
    };
    std::string expected_csv =
        "\xEF\xBB\xBF"
        "File Name,File Path,LUFS,TP,LRA,Error\r\n";
    for (const Case& c : cases) {
        make_tone(media.file(c.name), c.seconds, c.amplitude);
        expected_csv += std::string(c.name) + "," + media.file(c.name) + c.fields + "\r\n";
    }

    app->open_paths({media.path().string()});
    ASSERT_TRUE(wait_for_completion());
    const std::vector<std::string> rows = lines();
    ASSERT_GE(rows.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rows[i + 1], std::string(cases[i].name) + cases[i].cells);
    app->ask_save_file = [&](const std::string&) { return out.file("window.csv"); };
    app->export_csv();
    EXPECT_EQ(read_bytes(out.file("window.csv")), expected_csv);

    process::Outcome outcome =
        process::run({QUELLARO_SCAN, media.path().string()}, {.keep_stdout = true});
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const auto& scanned = std::get<process::Finished>(outcome);
    EXPECT_EQ(scanned.out, expected_csv);
    EXPECT_EQ(scanned.exit_status, 1);
    // Files finish in any order when several are measured at once.
    EXPECT_NE(scanned.err.find("/6) b 0.3 s.wav: Too short\n"), std::string::npos) << scanned.err;
    EXPECT_NE(scanned.err.find("\nCompleted: 6 files, 3 failed\n"), std::string::npos)
        << scanned.err;
}

}  // namespace
}  // namespace quellaro::testing
