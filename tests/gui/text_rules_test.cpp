// Names, widths and line-safe texts of the results table, without a window.
#include <gtest/gtest.h>

#include <string>

#include "app/window_text.hpp"
#include "base/unicode.hpp"
#include "engine/results_model.hpp"
#include "engine/text_rules.hpp"
#include "measure/threads.hpp"

namespace quellaro {
namespace {

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(DisplayWidth, CountsWideAndFullwidthAsTwoEverythingElseAsOne) {
    struct Case {
        const char* text;
        int width;
    } cases[] = {
        {"", 0},
        {"abc.wav", 7},
        {"日本語", 6},              // W
        {"Ａ１", 4},                // F: fullwidth Latin and digit
        {"한글", 4},                // W: Hangul syllables
        {"ｱｲｳ", 3},                 // H: halfwidth katakana
        {"α①é", 3},                 // A: ambiguous counts one
        {"e\u0301", 2},             // a combining mark counts one
        {"a\u200Bb", 3},            // so does a zero-width space
        {"\U0001F4C1", 2},          // the folder pictograph is W
        {"\xFF", 1},                // an invalid byte is one U+FFFD
        {"\u240A\u240D\u2409", 3},  // the stand-ins for line breaks and tabs
        {"日a\u0301ｱ", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(get_display_width(c.text), c.width) << c.text;
}

TEST(ShortenName, KeepsFortyColumnsAndCutsLongerNamesToFitWithEllipsis) {
    const std::string a36 = repeat("a", 36);
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"short.wav", "short.wav"},
        {repeat("a", 40), repeat("a", 40)},                       // exactly 40: whole
        {repeat("a", 41), repeat("a", 37) + "..."},               // 41 narrow
        {repeat("日", 20), repeat("日", 20)},                     // 40 columns of wide
        {repeat("日", 21), repeat("日", 18) + "..."},             // 19th would reach 38
        {repeat("a", 35) + "日bbbb", repeat("a", 35) + "日..."},  // wide ends at 37
        {a36 + "日bbbb", a36 + "..."},                            // wide would cross 37
        {repeat("e\u0301", 21), repeat("e\u0301", 18) + "e..."},  // marks count one
        {repeat("ｱ", 41), repeat("ｱ", 37) + "..."},               // halfwidth is narrow
    };
    for (const Case& c : cases) {
        const std::string shown = shorten_name(c.name);
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_LE(get_display_width(shown), MAX_FILENAME_WIDTH) << c.name;
    }
}

TEST(BaseName, IsTheLastComponent) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/music/take 1.wav", "take 1.wav"},  {"take.wav", "take.wav"},
        {"/music/日本語/曲.flac", "曲.flac"}, {"/music/dir/", ""},
#ifdef _WIN32
        {"C:\\music\\take.wav", "take.wav"},  {"C:\\music/mixed\\take.wav", "take.wav"},
#else
        {"/music/a\\b.wav", "a\\b.wav"},  // a backslash is part of a POSIX name
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(base_name(c.path), c.name) << c.path;
}

TEST(LineSafe, ShowsLineBreaksAsPicturesAndTabsUnlessKept) {
    struct Case {
        const char* text;
        bool keep_tabs;
        const char* shown;
    } cases[] = {
        {"plain [x] {y} $z", false, "plain [x] {y} $z"},
        {"two\nlines", false, "two\u240Alines"},
        {"crlf\r\nend", false, "crlf\u240D\u240Aend"},
        {"a\tb", false, "a\u2409b"},
        {"\t(Too short)", true, "\t(Too short)"},
        {"\tfailed:\nsee\r", true, "\tfailed:\u240Asee\u240D"},
        {"日本\n語", false, "日本\u240A語"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_safe(c.text, c.keep_tabs), c.shown) << c.text;
}

// A terminal takes control characters as instructions: "\e]0;...\a" retitles
// its window, "\e[31m" recolours the text, U+009B is an escape of its own.
TEST(TerminalSafe, ShowsEveryControlAndStrayByteEscaped) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain [x] {y} $z \\ 日本語 🎵.wav", "plain [x] {y} $z \\ 日本語 🎵.wav"},
        {"\x1b[31mRED\x1b[0m\x1b]0;pwned\a.wav", "\u241B[31mRED\u241B[0m\u241B]0;pwned\u2407.wav"},
        {"a\tb\nc\rd", "a\u2409b\u240Ac\u240Dd"},
        {std::string("nul\0x", 5), "nul\u2400x"},
        {"\x01\x1f\x7f", "\u2401\u241F\u2421"},
        // C1 controls as code points in valid UTF-8.
        {"\u0080 \u009b2J \u009f \u00a0", "\\u0080 \\u009B2J \\u009F \u00a0"},
        // Bytes that are no UTF-8, each shown as it is; a real U+FFFD stays.
        {"\x9b[2J \xff \xc3 \xe2\x82 \xed\xa0\x80",
         "\\x9B[2J \\xFF \\xC3 \\xE2\\x82 \\xED\\xA0\\x80"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string shown = terminal_safe(c.text);
        EXPECT_EQ(shown, c.shown) << c.text;
        for (char ch : shown) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << c.text;
        }
        EXPECT_EQ(uni::encode_utf8(uni::decode_utf8(shown)), shown) << "valid UTF-8: " << c.text;
    }
}

// Names within the table's forty columns, however long the file's name:
// the track's label stays whole, so the tracks of one file stay apart.
TEST(RowName, KeepsATracksLabelWholeWithinFortyColumns) {
    struct Case {
        std::string base, label;
        bool dual_mono;
        std::string shown;
    };
    const std::string long_name = "the_very_long_name_of_a_feature_film_master.mkv";
    const std::string wide = "夜明けの歌声が遠くの山々に響きわたる.mkv";
    const Case cases[] = {
        {"film.mkv", "", false, "film.mkv"},
        {"film.mkv", "2/3 5.1 eng", false, "film.mkv \u00B7 2/3 5.1 eng"},
        {"voice.wav", "", true, "voice.wav \u00B7 dual mono"},
        {long_name, "", false, "the_very_long_name_of_a_feature_film_..."},
        {long_name, "2/3 5.1(side) eng", false, "the_very_long_nam... \u00B7 2/3 5.1(side) eng"},
        {long_name, "3/3 mono", true, "the_very_long_... \u00B7 3/3 mono \u00B7 dual mono"},
        {wide, "1/2 stereo", false, "夜明けの歌声が遠くの山々... \u00B7 1/2 stereo"},
        {"line\nbreak.mkv", "1/2 stereo", false, "line\u240Abreak.mkv \u00B7 1/2 stereo"},
    };
    for (const Case& c : cases) {
        ResultRow row;
        row.path = "/media/" + c.base;
        MeasurementResult outcome = MeasurementResult::measured({-23.0, -23.0, 0.0});
        outcome.track = c.label.empty() ? 0 : 1;
        outcome.track_label = c.label;
        outcome.dual_mono = c.dual_mono;
        row.outcome = outcome;
        const std::string shown = row_name_text(row);
        EXPECT_EQ(shown, c.shown) << c.base;
        EXPECT_LE(get_display_width(shown), MAX_FILENAME_WIDTH) << shown;
    }
    // A row whose file has not ended shows the name alone.
    ResultRow waiting;
    waiting.path = "/media/" + long_name;
    EXPECT_EQ(row_name_text(waiting), shorten_name(long_name));
}

TEST(ThreadLabel, SaysThreadsInBothPlacesWhateverTheCounts) {
    struct Case {
        unsigned reported;
        const char* text;
    } cases[] = {
        {1, "Using 1 threads (CPU: 1 threads)"},
        {3, "Using 3 threads (CPU: 3 threads)"},
        {16, "Using 16 threads (CPU: 16 threads)"},
        {0, "Using 4 threads (CPU: 4 threads)"},  // undeterminable
    };
    for (const Case& c : cases)
        EXPECT_EQ(thread_label_text(thread_count_for(c.reported)), c.text) << c.reported;
}

TEST(CorrectionLine, SaysWhatTheCopyBecameAgainstItsOwnTarget) {
    const auto record = [](const char* verdict, const char* note, const char* copy) {
        CorrectionRecord c;
        c.verdict = verdict;
        c.note = note;
        c.copy = copy;
        return c;
    };
    struct Case {
        CorrectionRecord correction;
        const char* text;
        bool pass;
    } cases[] = {
        {record("Pass", "", "/c/a.wav"), "Copy: Pass (EBU R 128)", true},
        {record("Pass", "true peak limits the gain", "/c/a.wav"),
         "Copy: Pass, true peak limits the gain (EBU R 128)", true},
        {record("Fail", "copy removed: 0.6 LU too quiet: true peak limits the gain", ""),
         "Copy: Fail, copy removed: 0.6 LU too quiet: true peak limits the gain (EBU R 128)",
         false},
        {record("", "not corrected: silence: no gain makes it pass", ""),
         "Not corrected: silence: no gain makes it pass", false},
        {record("", "already passing", ""), "Already passing", true},
    };
    for (const Case& c : cases) {
        const CorrectionLine line = correction_line(c.correction, "EBU R 128");
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.pass, c.pass) << c.text;
    }
}

}  // namespace
}  // namespace quellaro
