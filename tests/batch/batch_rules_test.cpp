// The batch's pure rules: extensions, order, freshness, error texts, value
// texts and colours, and the counted status texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/window_text.hpp"
#include "engine/batch_rules.hpp"

namespace quellaro {
namespace {

TEST(BatchRules, ExtensionsAreTakenFromTheBaseNameAndLowerCasedByUnicode) {
    struct Case {
        const char* path;
        bool supported;
    };
    const Case cases[] = {
        {"/m/CLIP.MP4", true},
        {"/m/a.mp3", true},
        {"/m/x.Wv", true},
        {"/m/x.M2TS", true},
        {"/m/clip.M\u212AV", true},             // KELVIN SIGN lower-cases to "k"
        {"/m/clip.\u041C\u04203", false},       // Cyrillic look-alikes of "MP3"
        {"/m/clip.\uFF4D\uFF50\uFF13", false},  // full-width "mp3"
        {"/m/.mp3", false},
        {"/m/..wav", false},
        {"/m/x.mp4.part", false},
        {"/m/x.", false},
        {"/m/noext", false},
        {"/m/media.mp3/noext", false},
        {"/m/media.mp3/", false},
        {"/m/a.b.flac", true},
        {"/m/.hidden.flac", true},
        {"/m/notes.txt", false},
        {"/m/a.mp 3", false},
        {"a.OPUS", true},
        {"/m/take.MKA", true},
        {"/m/master.mxf", true},
        {"/m/radio.mp2", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_supported(c.path), c.supported) << c.path;
}

TEST(BatchRules, TheDialogPatternListsTheExtensionsInOrder) {
    EXPECT_EQ(MEDIA_EXTENSIONS.size(), 33u);
    EXPECT_EQ(media_file_pattern(),
              "*.mp4 *.mkv *.avi *.mov *.wmv *.flv *.webm *.m4v *.ts *.mts *.m2ts *.vob *.mpg "
              "*.mpeg *.mxf *.3gp *.mp3 *.mp2 *.wav *.flac *.aac *.ogg *.oga *.m4a *.mka *.wma "
              "*.aiff *.aif *.opus *.ac3 *.dts *.ape *.wv");
}

TEST(BatchRules, SortIsStableByLowerCasedBaseNameByCodePoint) {
    const std::vector<std::string> in = {
        "/z/track2.wav",  "/a/Track10.wav",  "/q/b.MP3",
        "/q/_intro.wav",  "/q/a.wav",        "/one/Same.wav",
        "/two/same.wav",  "/three/SAME.wav", "/q/\u00E9t\u00E9.wav",
        "/q/\u00C9a.wav", "/q/zz.wav",       "/q/\u65E5\u672C.wav",
        "/q/A.flac"};
    std::vector<std::string> got = sort_by_name(in);
    // "_" (U+005F) sorts before "a" (U+0061); accented letters after "z";
    // CJK after both.
    const std::vector<std::string> want = {
        "/q/_intro.wav",      "/q/A.flac",     "/q/a.wav",        "/q/b.MP3",
        "/one/Same.wav",      "/two/same.wav", "/three/SAME.wav", "/a/Track10.wav",
        "/z/track2.wav",      "/q/zz.wav",     "/q/\u00C9a.wav",  "/q/\u00E9t\u00E9.wav",
        "/q/\u65E5\u672C.wav"};
    EXPECT_EQ(got, want);
}

TEST(BatchRules, RepeatedPathsKeepTheirFirstOccurrence) {
    EXPECT_EQ(without_repeats({"/a.wav", "/b.wav", "/a.wav", "/A.wav", "/b.wav"}),
              (std::vector<std::string>{"/a.wav", "/b.wav", "/A.wav"}));
}

TEST(BatchRules, FreshOnlyForNothingOrTheGuideItself) {
    const std::string guide = "\n\n        Click [Select Files] button\n\n        (hint)";
    struct Case {
        std::string area;
        bool fresh;
    };
    const Case cases[] = {
        {"", true},
        {" \n\t\u3000\u00A0\n", true},  // Unicode white space only
        {guide, true},
        {"\u2003" + guide + "\n \n", true},
        {"File Name\t  LUFS\t    TP\t   LRA\na.wav\t -23.0\t -23.0\t   0.0\n", false},
        {"File Name\t  LUFS\t    TP\t   LRA\nSelect Files.wav\t -23.0\t -23.0\t   0.0\n", false},
        {"File Name\nDrop media files here.wav\n", false},
        {guide + "\ntyped", false},
        {"Select Files", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_fresh(c.area, guide), c.fresh) << c.area;
}

// The cell and the record come from the kind alone. Texts that carry another
// kind's label (a path, a tool's message) change nothing; only `Other` shows
// its text, whole.
TEST(BatchRules, FailuresShowTheirKindNeverALabelTheirTextHolds) {
    const std::string labels = "Too short File not found ffmpeg not found ffmpeg error Summary:";
    struct Case {
        FailureKind kind;
        std::string text, cell, record;
    };
    const Case cases[] = {
        {FailureKind::TooShort, "Too short to analyze (min ~400ms required)", "\t(Too short)",
         "Too short"},
        {FailureKind::FileNotFound, "File not found: /m/a.wav", "\t(File not found)",
         "File not found"},
        {FailureKind::FileNotFound, "File not found: /" + labels + "/Too short.wav",
         "\t(File not found)", "File not found"},
        {FailureKind::FfmpegNotFound,
         "ffmpeg not found. Place ffmpeg.exe in the same folder or add to PATH.",
         "\t(ffmpeg not found)", "ffmpeg not found"},
        {FailureKind::FfmpegError, "Failed to analyze (ffmpeg error)", "\t(ffmpeg error)",
         "ffmpeg error"},
        {FailureKind::PermissionDenied, "Permission denied: /m/ffmpeg error.wav",
         "\t(Permission denied)", "Permission denied"},
        {FailureKind::Other, labels, "\t(Error: " + labels + ")", labels},
        {FailureKind::Other, "C:\\ffmpeg error\\ffmpeg.exe is not a valid Win32 application.",
         "\t(Error: C:\\ffmpeg error\\ffmpeg.exe is not a valid Win32 application.)",
         "C:\\ffmpeg error\\ffmpeg.exe is not a valid Win32 application."},
        {FailureKind::Other, "Permission denied", "\t(Error: Permission denied)",
         "Permission denied"},
        {FailureKind::Other, "two\nlines", "\t(Error: two\nlines)", "two\nlines"},
        {FailureKind::Other, "", "\t(Error: )", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_cell_text({c.kind, c.text}), c.cell) << c.text;
        EXPECT_EQ(failure_record_text({c.kind, c.text}), c.record) << c.text;
        const std::optional<ResultRecord> record =
            record_for("/m/x.wav", MeasurementResult::failed(c.kind, c.text));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->error, c.record);
        EXPECT_EQ(record->values, Loudness{});
    }
    EXPECT_FALSE(record_for("/m/x.wav", MeasurementResult::failed(FailureKind::Stopped, "Stopped")))
        << "a stopped file stays unrecorded";
    const std::optional<ResultRecord> measured =
        record_for("/m/x.wav", MeasurementResult::measured({-23.0, std::nullopt, 0.0}));
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->filename, "x.wav");
    EXPECT_EQ(measured->filepath, "/m/x.wav");
    EXPECT_EQ(measured->values, (Loudness{-23.0, std::nullopt, 0.0}));
    EXPECT_FALSE(measured->error);
}

TEST(BatchRules, ValuesShowOneDecimalRoundedHalfToEvenInSixColumns) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> value;
        const char* shown;
    };
    const Case cases[] = {
        {-23.0, " -23.0"},        {-8.5, "  -8.5"},  {-100.0, "-100.0"},
        {-1234.56, "-1234.6"},  // longer than 6: not cut
        {std::nullopt, "   N/A"}, {0.0, "   0.0"},   {-0.0, "  -0.0"},
        {-0.04, "  -0.0"},        {0.25, "   0.2"},  // exact tie: to even
        {0.75, "   0.8"},         {-8.25, "  -8.2"}, {-8.75, "  -8.8"},
        {-24.05, " -24.1"},                          // the double lies just below -24.05
        {-24.04, " -24.0"},       {0.15, "   0.1"},  // the double lies just below 0.15
        {-23.45, " -23.4"},       {12.0, "  12.0"},  {-inf, "  -inf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_value(c.value), c.shown) << (c.value ? *c.value : 0.0);
}

TEST(BatchRules, ValueTagsCompareTheMeasuredValue) {
    struct Case {
        std::optional<double> lufs, tp;
        const char *lufs_tag_name, *tp_tag_name;
    };
    const Case cases[] = {
        {-24.0, -1.0, "value_good", "value_good"},
        {-14.0, -1.0000001, "value_good", "value_good"},
        {-24.1, -0.9, "value_warn", "value_warn"},
        {-13.9, 0.0, "value_warn", "value_warn"},
        {-24.04, -0.99, "value_warn", "value_warn"},  // shown as -24.0, still outside
        {-13.96, -0.0, "value_warn", "value_warn"},
        {-23.0, -23.0, "value_good", "value_good"},
        {std::nullopt, std::nullopt, "value_normal", "value_normal"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lufs_tag(c.lufs), c.lufs_tag_name) << (c.lufs ? *c.lufs : 0.0);
        EXPECT_EQ(tp_tag(c.tp), c.tp_tag_name) << (c.tp ? *c.tp : 0.0);
    }
    for (std::optional<double> lra :
         {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(25.0)})
        EXPECT_EQ(lra_tag(lra), "value_normal");
}

TEST(BatchRules, CountedTextsUseFileOnlyForExactlyOne) {
    EXPECT_EQ(text_no_supported(1), "No supported files (skipped 1 unsupported file)");
    EXPECT_EQ(text_no_supported(2), "No supported files (skipped 2 unsupported files)");
    EXPECT_EQ(text_processing_first(3, 1), "Processing 3 files (skipped 1 unsupported file)");
    EXPECT_EQ(text_processing_first(1, 1), "Processing 1 file (skipped 1 unsupported file)");
    EXPECT_EQ(text_processing_first(1, 2), "Processing 1 file (skipped 2 unsupported files)");
    EXPECT_EQ(text_processing(2, 3, "b.MP3"), "Processing (2/3): b.MP3");
    EXPECT_EQ(text_cancelled(1, 3), "Cancelled: 1/3 file processed, 2 files skipped");
    EXPECT_EQ(text_cancelled(1, 2), "Cancelled: 1/2 file processed, 1 file skipped");
    EXPECT_EQ(text_cancelled(0, 2), "Cancelled: 0/2 files processed, 2 files skipped");
    EXPECT_EQ(text_cancelled(0, 1), "Cancelled: 0/1 files processed, 1 file skipped");
    EXPECT_EQ(text_cancelled(2, 2), "Cancelled: 2/2 files processed, 0 files skipped");
    EXPECT_EQ(text_completed(3, 1), "Completed: 3 files (skipped 1 unsupported)");
    EXPECT_EQ(text_completed(1, 1), "Completed: 1 file (skipped 1 unsupported)");
    EXPECT_EQ(text_completed(1, 0), "Completed: 1 file");
    EXPECT_EQ(text_completed(0, 0), "Completed: 0 files");
    EXPECT_EQ(text_stopped(1, 3, "x"), "Stopped: 1/3 file processed (internal failure: x)");
}

}  // namespace
}  // namespace quellaro
