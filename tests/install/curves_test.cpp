// The curve writer itself: what it names each curve, and what it does when
// the folder changes between the choice of a name and the write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "base/unicode.hpp"
#include "scan/curves.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

std::shared_ptr<const LoudnessHistory> one_second() {
    auto history = std::make_shared<LoudnessHistory>();
    for (int i = 1; i <= 10; ++i) history->add_frame(i / 10.0, -23.0, -24.0, -20.0);
    return history;
}

std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(CurveFileName, FitsTheLimitInWholeCharacters) {
    struct Case {
        const char* what;
        std::string base;
        unsigned number;
        bool shortened;
    };
    const Case cases[] = {
        {"short", "song.wav", 1, false},
        {"short, second of its name", "song.wav", 2, false},
        {"exactly at the limit", std::string(251, 'a'), 1, false},
        {"one byte over", std::string(252, 'a'), 1, true},
        {"at the limit but for its number", std::string(251, 'a'), 12, true},
        {"the longest name", std::string(255, 'a'), 1, true},
        {"two-byte letters", "c" + repeat("\xC3\xA9", 127), 1, true},
        {"three-byte letters", repeat("\xE8\xAA\x9E", 85), 3, true},
        {"four-byte letters", repeat("\xF0\x9F\x8E\xB5", 63), 1, true},
        {"invalid bytes", repeat("\xFF\xC3", 130), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = curve_file_name(c.base, c.number);
        const std::string suffix =
            (c.number > 1 ? "-" + std::to_string(c.number) : std::string()) + ".csv";
        EXPECT_LE(name.size(), CURVE_NAME_MAX);
        ASSERT_GE(name.size(), suffix.size());
        EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
        if (!c.shortened) {
            EXPECT_EQ(name, c.base + suffix);
            continue;
        }
        // The start of the name, cut between two characters, a hash, the end.
        const size_t tilde = name.size() - suffix.size() - 9;
        ASSERT_EQ(name[tilde], '~') << name;
        EXPECT_EQ(c.base.compare(0, tilde, name, 0, tilde), 0);
        EXPECT_GT(tilde, CURVE_NAME_MAX - 20);
        const std::string kept = name.substr(0, tilde);
        EXPECT_EQ(uni::decode_utf8(kept),
                  uni::decode_utf8(c.base).substr(0, uni::decode_utf8(kept).size()));
        EXPECT_EQ(curve_file_name(c.base, c.number), name) << "the same on a re-run";
    }
    // Two long names with one start get names of their own.
    EXPECT_NE(curve_file_name(std::string(300, 'a') + "1.wav", 1),
              curve_file_name(std::string(300, 'a') + "2.wav", 1));
}

// Whatever takes a chosen name between the choice and the write is opened,
// looked at and left alone unless it is a plain file of no one's: the
// write never goes through a link, nor into an input, nor blocks on a FIFO.
TEST(CurveWrite, WhatTakesTheNameAfterItWasChosenIsNotWrittenOver) {
    struct Case {
        const char* what;
        std::function<void(const std::string& at, const TempDir& dir)> plant;
        std::string failure;  // empty: written
    };
    const Case cases[] = {
        {"nothing", [](const std::string&, const TempDir&) {}, ""},
        {"a stale file",
         [](const std::string& at, const TempDir&) {
             std::ofstream(at) << "an earlier curve, longer than the one to come"
                               << std::string(999, '.');
         },
         ""},
        {"a symbolic link to another file",
         [](const std::string& at, const TempDir& dir) {
             fs::create_symlink(dir.file("victim"), at);
         },
         "is a symbolic link, which is not followed"},
        {"a symbolic link to nothing",
         [](const std::string& at, const TempDir& dir) { fs::create_symlink(dir.file("new"), at); },
         "is a symbolic link, which is not followed"},
        {"a hard link to the input",
         [](const std::string& at, const TempDir& dir) {
             fs::create_hard_link(dir.file("in/x.wav"), at);
         },
         "is an input file or the main CSV"},
        {"a FIFO",
         [](const std::string& at, const TempDir&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directory(dir.path() / "in");
        fs::create_directory(dir.path() / "cd");
        const std::string input = dir.write("in/x.wav", "audio");
        dir.write("victim", "victim");
        const std::vector<FileIdentity> protected_files = {*file_identity(input)};
        const std::vector<CurveFile> files = {{input, one_second()}};
        const std::vector<CurveTarget> targets =
            plan_curve_paths(dir.file("cd"), files, protected_files);
        ASSERT_EQ(targets.size(), 1u);
        ASSERT_EQ(targets[0].path, dir.file("cd/x.wav.csv"));
        c.plant(targets[0].path, dir);
        const std::string text = curve_csv_text(*files[0].history);
        const std::optional<std::string> failure =
            write_curve_file(targets[0].path, text, protected_files);
        EXPECT_EQ(read_bytes(input), "audio");
        EXPECT_EQ(read_bytes(dir.file("victim")), "victim");
        EXPECT_FALSE(fs::exists(dir.file("new")));
        EXPECT_EQ(failure.value_or(""), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(read_bytes(targets[0].path), text);
        }
    }
}

// The header and levels, and the meter's "-0.0" as it printed it.
TEST(CurveText, KeepsTheSignOfMinusZero) {
    LoudnessHistory history;
    history.add_frame(0.1, -0.0, std::nan(""), -0.0);
    history.add_frame(0.2, -70.5, -0.0, 1.0);
    history.add_frame(0.3, 0.0, 0.0, 1.0);
    EXPECT_EQ(curve_csv_text(history),
              "start_s,end_s,short_term_low_lufs,short_term_high_lufs,momentary_high_lufs\r\n"
              "0.000,0.100,,,-0.0\r\n"
              "0.100,0.200,-0.0,-0.0,\r\n"
              "0.200,0.300,0.0,0.0,0.0\r\n");
}

// A curve file an earlier run wrote, and only that, counts as one.
TEST(CurveText, AnEarlierCurveIsKnownByAllItHolds) {
    TempDir dir;
    LoudnessHistory empty;
    const std::string curve = curve_csv_text(*one_second());
    const std::string header = curve_csv_text(empty);
    struct Case {
        const char* what;
        std::string bytes;
        bool is_curve;
    };
    const Case cases[] = {
        {"a curve", curve, true},
        {"a curve without bins", header, true},
        {"a curve with the main CSV appended",
         curve + "\xEF\xBB\xBF"
                 "File Name,File Path\r\n",
         false},
        {"a curve cut short", curve.substr(0, curve.size() - 1), false},
        {"the header alone without its line end", header.substr(0, header.size() - 2), false},
        {"other text", "keep me", false},
        {"empty", "", false},
        {"a line of too many fields", header + "0.000,0.100,,,,\r\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_curve_file(dir.write("f.csv", c.bytes)), c.is_curve) << c.what;
    }
    EXPECT_FALSE(is_curve_file(dir.file("missing.csv")));
}

}  // namespace
}  // namespace quellaro
