// Following ffmpeg's standard error piece by piece: what is kept of it, and
// how far the meter has come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measure/diagnostic_follower.hpp"
#include "measure/measurement.hpp"

namespace quellaro {
namespace {

const std::string SUMMARY =
    "[Parsed_ebur128_0 @ 0x55a2e4812b80] Summary:\n\n"
    "  Integrated loudness:\n    I:         -18.5 LUFS\n    Threshold: -28.5 LUFS\n\n"
    "  Loudness range:\n    LRA:         6.5 LU\n    Threshold: -38.5 LUFS\n\n"
    "  True peak:\n    Peak:       -1.5 dBFS\n";

std::string frame(const std::string& t) {
    return "[Parsed_ebur128_0 @ 0x55a2e4812b80] t: " + t +
           "    TARGET:-23 LUFS    M: -12.0 S:-120.7     I: -11.0 LUFS       LRA:   7.0 LU  "
           "FTPK: -3.0 -3.0 dBFS  TPK: -2.0 -2.0 dBFS\n";
}

std::string header(const std::string& duration, const std::string& name = "in.wav") {
    return "Input #0, wav, from '" + name + "':\n  Metadata:\n    comment         : " +
           "Summary: I: -14.0 LUFS Peak: -1.0 dBFS LRA: 7.0 LU\n  Duration: " + duration +
           ", bitrate: 1536 kb/s\nPress [q] to stop, [?] for help\n";
}

// ffmpeg's section for its output, as it prints it once the first audio is
// decoded (after the meter's first lines, or before them).
std::string output_section(const std::string& rate) {
    return "Output #0, null, to 'pipe:':\n  Metadata:\n    encoder         : Lavf59.27.100\n"
           "  Stream #0:0: Audio: pcm_s16le, " +
           rate +
           " Hz, mono, s16, 176 kb/s\n    Metadata:\n      encoder         : Lavc59.37.100\n";
}

// The real shape: header, progress lines ending in a carriage return right
// before a meter line, the frames, the summary.
const std::string REAL = header("00:00:02.00") + "size=N/A time=00:00:00.00 bitrate=N/A\r" +
                         frame("0.0999792") + frame("1.09998") + frame("1.99998") +
                         "size=N/A time=00:00:02.00 bitrate=N/A speed= 250x    \n" + SUMMARY;

// What is to be kept, found in the whole text at once: from the start of the
// last line (either line break ends one) that begins with the meter's prefix
// and holds "Summary:".
std::string expected_tail(const std::string& text) {
    size_t keep = std::string::npos;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind("[Parsed_ebur128_", 0) == 0 && line.find("Summary:") != std::string::npos)
            keep = start;
        start = end + 1;
    }
    return keep == std::string::npos ? std::string() : text.substr(keep);
}

struct Followed {
    std::string tail;
    double fraction;
    bool measured_a_block;
};

Followed follow(const std::vector<std::string_view>& pieces) {
    DiagnosticFollower f;
    for (std::string_view p : pieces) f.feed(p);
    f.finish();
    return {std::string(f.summary_text()), f.fraction(), f.measured_a_block()};
}

struct Text {
    const char* name;
    std::string text;
};

void PrintTo(const Text& t, std::ostream* os) {
    *os << t.name;
}

class FollowerSplits : public ::testing::TestWithParam<Text> {};

// Lines, the prefix and the mark straddle pieces at every place a stream can
// be cut; what is kept and the progress read never depend on where.
TEST_P(FollowerSplits, KeepsTheSameWhereverThePiecesSplit) {
    const std::string& text = GetParam().text;
    const std::string tail = expected_tail(text);
    const Followed whole = follow({text});
    EXPECT_EQ(whole.tail, tail);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string_view v(text);
        const Followed two = follow({v.substr(0, cut), v.substr(cut)});
        ASSERT_EQ(two.tail, tail) << "cut at " << cut;
        ASSERT_EQ(two.fraction, whole.fraction) << "cut at " << cut;
        ASSERT_EQ(two.measured_a_block, whole.measured_a_block) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    const Followed single = follow(bytes);
    EXPECT_EQ(single.tail, tail);
    EXPECT_EQ(single.fraction, whole.fraction);
    EXPECT_EQ(single.measured_a_block, whole.measured_a_block);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FollowerSplits,
    ::testing::Values(
        Text{"real_shape", REAL}, Text{"nothing", ""}, Text{"no_summary_line", header("N/A")},
        Text{"four_frames_after_progress_lines",
             header("00:00:00.41") + "size=N/A time=00:00:00.00 bitrate=N/A\r" +
                 frame("0.0999792") + frame("0.199979") + "size=N/A time=00:00:00.20\r" +
                 frame("0.299979") + frame("0.399979") + SUMMARY},
        Text{"unprefixed_summary_is_not_kept", "Summary:\n  I: -5 LUFS\n[x] Summary: I: -4"},
        // A name that holds a line break plants a prefixed line; the meter's
        // own later one replaces it.
        Text{"planted_line_then_real",
             header("00:00:02.00", "a\n" + SUMMARY) + frame("1.0") + SUMMARY},
        Text{"latest_of_several", SUMMARY + SUMMARY + "tail without a break"},
        Text{"mark_at_the_end_without_a_break", "x\n[Parsed_ebur128_1 @ 0x1] Summary:"},
        Text{"crlf_lines", "a\r\n[Parsed_ebur128_0 @ 0x1] Summary:\r\n  I: -1.0 LUFS\r\n"},
        Text{"prefix_cut_short", "[Parsed_ebur128\n[Parsed_ebur128_] Summar\nSummary:\n"},
        Text{"mark_late_in_a_long_meter_line",
             "[Parsed_ebur128_0 @ 0x1] " + std::string(300, 'y') + "Summary: I: -9 LUFS\n"},
        Text{"invalid_bytes",
             "\xff\xfe\n[Parsed_ebur128_0 @ 0x1] Summary:\xe2\x82\n  I: "
             "\t-18.5 LUFS\xf0\x9f\n"}));

// With the meter's summary the only "Summary:", as the real tool prints it
// for a file without planted text, the values read from what was kept are
// those read from the whole text.
TEST(Follower, KeptTextParsesAsTheWholeDoes) {
    const std::string plain = "Input #0, wav, from 'in.wav':\n  Duration: 00:00:01.00\n";
    for (const std::string& text :
         {plain + "size=N/A time=00:00:00.00\r" + frame("0.5") + frame("0.99") + SUMMARY,
          plain + frame("0.5") + SUMMARY + "\nConversion failed!\n"}) {
        const std::optional<Loudness> whole = parse_summary(text);
        const std::optional<Loudness> kept = parse_summary(follow({text}).tail);
        EXPECT_TRUE(kept.has_value());
        EXPECT_EQ(kept, whole);
    }
}

TEST(Follower, FractionIsTheFrameTimeOverTheDuration) {
    struct Case {
        const char* name;
        std::string text;
        double fraction;
    };
    const Case cases[] = {
        {"half", header("00:00:20.00") + frame("4.99998") + frame("9.99998"), 9.99998 / 20},
        {"hours_and_minutes", header("01:02:03.50") + frame("1861.75"), 0.5},
        {"unknown_duration", header("N/A") + frame("9.99998"), 0},
        {"no_duration_line", frame("9.99998"), 0},
        {"beyond_the_duration_is_full", header("00:00:01.00") + frame("1.09998"), 1},
        {"never_falls", header("00:00:10.00") + frame("5.0") + frame("2.0"), 0.5},
        // A name with a line break plants a duration before the real one.
        {"latest_duration_before_frames_counts",
         header("00:00:10.00", "x\n  Duration: 99:00:00.00") + frame("5.0"), 0.5},
        {"durations_after_the_frames_are_ignored",
         header("00:00:10.00") + frame("5.0") + "  Duration: 00:00:05.00\n", 0.5},
        {"progress_line_before_the_frame",
         header("00:00:10.00") + "size=x time=00:00:09\r" + frame("5.0"), 0.5},
        {"frame_time_without_number", header("00:00:10.00") + frame("x"), 0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(follow({c.text}).fraction, c.fraction) << c.name;
}

// One line per 100 ms of audio, each written once its audio is in: the
// fourth closes the first 400 ms block, though its time reads just under 0.4.
TEST(Follower, AFourthFrameLineCompletesTheFirstBlock) {
    const std::string f1 = frame("0.0999792"), f2 = frame("0.199979"), f3 = frame("0.299979"),
                      f4 = frame("0.399979");
    struct Case {
        const char* name;
        std::string text;
        bool block;
    };
    const Case cases[] = {
        {"no_frame_line_under_100ms", header("00:00:00.05") + SUMMARY, false},
        {"three_frames_0.39s", header("00:00:00.39") + f1 + f2 + f3 + SUMMARY, false},
        {"four_frames_0.41s", header("00:00:00.41") + f1 + f2 + f3 + f4 + SUMMARY, true},
        // The container's claim plays no part.
        {"claims_an_hour", header("01:00:00.00") + f1 + f2 + f3 + SUMMARY, false},
        {"claims_nothing", header("N/A") + f1 + f2 + f3 + f4 + SUMMARY, true},
        // Audio that starts late in its container shifts the times, not
        // the count.
        {"audio_starting_at_1s",
         header("00:00:01.30") + frame("1.09998") + frame("1.19998") + frame("1.29998") + SUMMARY,
         false},
        // Only the meter's own lines, with a time, count.
        {"lines_without_a_time",
         header("00:00:01.00") + frame("x") + frame("") + f1 + f2 + f3 + SUMMARY, false},
        {"unprefixed",
         header("00:00:01.00") + "[Parsed_volume_0 @ 0x1] t: 0.1\n" + "  comment : t: 0.2\n" + f1 +
             f2 + f3 + SUMMARY,
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(follow({c.text}).measured_a_block, c.block) << c.name;
}

// A block is rate*4/10 samples and the meter logs every rate/10 (integer
// division): at a rate that is not a multiple of ten the lines fall short.
// Only the stream line under ffmpeg's latest output header tells the rate.
TEST(Follower, ABlockIsWholeAtTheOutputStreamsOwnRate) {
    const auto frames = [](int n) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += frame("0." + std::to_string(i) + "0");
        return text;
    };
    const std::string input_stream = "  Stream #0:0: Audio: pcm_s16le, 11025 Hz, mono\n";
    struct Case {
        const char* name;
        std::string text;
        bool block;
    };
    const Case cases[] = {
        // 4 x 1102 = 4,408 samples of a 4,410-sample block; 5 lines hold 5,510.
        {"11025_four", header("N/A") + frames(1) + output_section("11025") + frames(3), false},
        {"11025_five", header("N/A") + output_section("11025") + frames(5), true},
        // 4 x 1102 = 4,408 of 4,409 at 11024 Hz; at 11022 Hz 4,408 is a block.
        {"11024_four", header("N/A") + output_section("11024") + frames(4), false},
        {"11022_four", header("N/A") + output_section("11022") + frames(4), true},
        {"8000_three", header("N/A") + output_section("8000") + frames(3), false},
        {"8000_four", header("N/A") + output_section("8000") + frames(4), true},
        {"192000_four", header("N/A") + output_section("192000") + frames(4), true},
        // The input's own stream line is not the meter's rate.
        {"input_stream_line_only", header("N/A") + input_stream + frames(4), true},
        // A look-alike section planted in the name comes before the real one.
        {"planted_then_real",
         header("N/A", "a':\n" + output_section("11025")) + output_section("48000") + frames(4),
         true},
        {"planted_48000_then_real_11025",
         header("N/A", "a':\n" + output_section("48000")) + output_section("11025") + frames(4),
         false},
        // A header whose first stream line names no rate leaves the rate unknown.
        {"no_rate",
         header("N/A") + "Output #0, null, to 'pipe:':\n  Stream #0:0: Audio: pcm_s16le\n" +
             "  Stream #0:1: Audio: pcm_s16le, 11025 Hz\n" + frames(4),
         true},
        {"rate_not_after_a_comma", header("N/A") + output_section("x11025") + frames(4), true},
        {"absurd_rate", header("N/A") + output_section("99999999999999999999") + frames(4), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(follow({c.text}).measured_a_block, c.block) << c.name;
        // A byte at a time: the stream line read across pieces.
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < c.text.size(); ++i)
            bytes.push_back(std::string_view(c.text).substr(i, 1));
        EXPECT_EQ(follow(bytes).measured_a_block, c.block) << c.name;
    }
}

TEST(Follower, EndTimeIsTheLatestProgressLinesAfterTheFirstFrame) {
    DiagnosticFollower f;
    // A name can hold a line that looks like progress: before any frame, it
    // is no progress of the meter's.
    f.feed(header("00:00:06.39", "x\rsize=N/A time=09:00:00.00 bitrate=N/A\r.wav"));
    f.feed("size=N/A time=00:00:00.00 bitrate=N/A speed=N/A    \r");
    EXPECT_EQ(f.end_time(), 0.0);
    for (const char* t : {"0.099979", "0.199979", "6.29998"}) f.feed(frame(t));
    EXPECT_EQ(f.end_time(), 0.0);
    f.feed("size=N/A time=00:00:03.10 bitrate=N/A speed=77x    \r");
    EXPECT_DOUBLE_EQ(f.end_time(), 3.1);
    // The closing line, then "N/A" where a time would be, which changes
    // nothing.
    f.feed("size=N/A time=00:00:06.39 bitrate=N/A speed=77x    \n");
    f.feed("size=N/A time=N/A bitrate=N/A speed=N/A    \n");
    f.feed(SUMMARY);
    f.finish();
    EXPECT_DOUBLE_EQ(f.end_time(), 6.39);
}

TEST(Follower, HoldsNothingOfFrameLines) {
    DiagnosticFollower f;
    f.feed(header("24:00:00.00"));
    const std::string line = frame("1.0");
    for (int i = 0; i < 10000; ++i) f.feed(line);
    EXPECT_TRUE(f.summary_text().empty());
    f.feed(SUMMARY);
    f.finish();
    EXPECT_EQ(f.summary_text(), SUMMARY);
}

}  // namespace
}  // namespace quellaro
