// Reading the three values out of ffmpeg's diagnostic text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "measure/measurement.hpp"

namespace quellaro {
namespace {

using Value = std::optional<double>;
constexpr std::nullopt_t NONE = std::nullopt;

// The summary exactly as ffmpeg 5.1 prints it (values aside).
std::string summary(const std::string& lufs = "-23.0", const std::string& lra = "0.0",
                    const std::string& peak = "-23.0") {
    return "[Parsed_ebur128_0 @ 0x55cc08010c40] Summary:\n\n"
           "  Integrated loudness:\n    I:         " +
           lufs +
           " LUFS\n    Threshold: -33.0 LUFS\n\n"
           "  Loudness range:\n    LRA:         " +
           lra +
           " LU\n    Threshold:   0.0 LUFS\n    LRA low:     0.0 LUFS\n"
           "    LRA high:    0.0 LUFS\n\n"
           "  True peak:\n    Peak:      " +
           peak + " dBFS\n";
}

const std::string FRAME_LINE =
    "[Parsed_ebur128_0 @ 0x55cc08010c40] t: 1.99998    TARGET:-23 LUFS    M: -12.0 "
    "S:-120.7     I: -11.0 LUFS       LRA:   7.0 LU  FTPK: -3.0 -3.0 dBFS  TPK: -2.0 -2.0 "
    "dBFS\n";

struct Case {
    const char* name;
    std::string text;
    Value lufs, peak, lra;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ParseSummary : public ::testing::TestWithParam<Case> {};

TEST_P(ParseSummary, ReadsTheValuesThatFit) {
    const Case& c = GetParam();
    const std::optional<Loudness> v = parse_summary(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->integrated_lufs, c.lufs);
    EXPECT_EQ(v->true_peak, c.peak);
    EXPECT_EQ(v->lra, c.lra);
}

// The meter's own summary line, without values.
const std::string S = "[Parsed_ebur128_0 @ 0x1] Summary:";

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseSummary,
    ::testing::Values(
        Case{"real_shape_after_frame_lines", FRAME_LINE + FRAME_LINE + summary(), -23.0, -23.0,
             0.0},
        Case{"other_values", summary("-16.25", "12.5", "-0.5"), -16.25, -0.5, 12.5},
        Case{"labels_before_the_cut_are_never_read",
             "I: -1.0 LUFS Peak: -1.0 dBFS LRA: 1.0 LU\n" + S + "\nnothing here", NONE, NONE, NONE},
        // The per-frame peaks are "FTPK:" and "TPK:", which no search looks for.
        Case{"frame_line_after_the_cut_is_read", FRAME_LINE + S + "\n" + FRAME_LINE, -11.0, NONE,
             7.0},
        Case{"last_summary_wins", summary("-20.0", "3.0", "-4.0") + summary("-30.0", "5", "-6"),
             -30.0, -6.0, 5.0},
        Case{"earlier_summary_line_is_never_read", S + " I: -9 LUFS\n" + S + " Peak: -8 dBFS", NONE,
             -8.0, NONE},
        Case{"no_labels_at_all", S + "\n  nothing to read\n", NONE, NONE, NONE},
        Case{"empty_summary", "noise\n" + S, NONE, NONE, NONE},
        Case{"minus_infinity_peak_is_absent", summary("-70.0", "0.0", "-inf"), -70.0, NONE, 0.0},
        Case{"plus_sign_does_not_fit", S + "I: +5.0 LUFS Peak: +1 dBFS LRA: +2 LU", NONE, NONE,
             NONE},
        Case{"exponent_does_not_fit", S + "I: -2e1 LUFS Peak: 1E2 dBFS LRA: 1.5e0 LU", NONE, NONE,
             NONE},
        Case{"leading_point_does_not_fit", S + "I: .5 LUFS Peak: -.5 dBFS LRA: - 1 LU", NONE, NONE,
             NONE},
        Case{"words_do_not_fit", S + "I: nan LUFS Peak: inf dBFS LRA: -infinity LU", NONE, NONE,
             NONE},
        Case{"unfit_occurrence_passed_over_for_a_later_one",
             S + "I: +5 LUFS I: x I: -7.5 LUFS Peak: .1 dBFS Peak:-3dBFS", -7.5, -3.0, NONE},
        Case{"trailing_point_counts", S + "I: 5. LUFS Peak: -1.dBFS LRA:7.LU", 5.0, -1.0, 7.0},
        Case{"no_white_space_needed", S + "I:-23.0LUFS Peak:-1.5dBFS LRA:2.0LU", -23.0, -1.5, 2.0},
        Case{"lra_unit_fits_the_start_of_LUFS", S + " LRA: 4.5 LUFS", NONE, NONE, 4.5},
        Case{"label_may_end_a_longer_word", S + " XI: -3 LUFS TruePeak:-2 dBFS xLRA: 1 LU", -3.0,
             -2.0, 1.0},
        Case{"letter_case_counts", S + " i: -3 LUFS PEAK: -2 dBFS lra: 1 LU I: -3 lufs", NONE, NONE,
             NONE},
        Case{"words_between_label_and_colon", S + " LRA low: 1 LU True Peak : -1 dBFS", NONE, NONE,
             NONE},
        Case{"wrong_unit", S + " I: -3 LU Peak: -1 dB LRA: 2 L U", NONE, NONE, NONE},
        Case{"on_separate_lines_with_CR_LF",
             S + "\r\n    I:\r\n   -23.0\r\n   LUFS\r\n Peak:\r\r-1.0\n\ndBFS\r\nLRA:\n\r6\nLU",
             -23.0, -1.0, 6.0},
        Case{"unicode_white_space",
             // U+00A0, U+3000, U+2003, U+0085, U+2028, U+000B, U+000C
             S + "I:\u00A0\u3000-23.0\u2003LUFS Peak:\u0085-1.0\u2028dBFS LRA:\v\f2\tLU", -23.0,
             -1.0, 2.0},
        // U+200B is no White_Space, nor are the separators U+001C..U+001F.
        Case{"zero_width_space_is_not_white_space",
             S + "I:\u200B-23.0 LUFS Peak:\x1F-1 dBFS LRA: 1\x1CLU", NONE, NONE, NONE},
        Case{"unicode_digits_by_their_value",
             // Arabic-Indic, fullwidth (with an ASCII point), Devanagari
             S + "I: -\u0662\u0663.\u0665 LUFS Peak: -\uFF11\uFF12.\uFF10 dBFS "
                 "LRA: \u0967\u0966 LU",
             -23.5, -12.0, 10.0},
        Case{"supplementary_plane_digits", S + "I: -\U0001D7D0\U0001D7D1 LUFS", -23.0, NONE, NONE},
        Case{"signs_and_points_must_be_ascii",
             // U+FF0D fullwidth hyphen, U+2212 minus sign, U+FF0E fullwidth point
             S + "I: \uFF0D1 LUFS Peak: \u22121 dBFS LRA: 1\uFF0E5 LU", NONE, NONE, NONE},
        Case{"superscript_is_no_decimal_digit", S + "I: -\u00B2 LUFS", NONE, NONE, NONE},
        Case{"invalid_utf8_around_values",
             "\xff\xfe" + FRAME_LINE + "\xe3\x81\r" + S +
                 "\xc3\n\xed\xa0\x80 I: -23.0 LUFS\xf8\x88" +
                 "\x80Peak: -1.0 dBFS\xc0\xafLRA: 3.0 LU\xf4\x90",
             -23.0, -1.0, 3.0},
        Case{"invalid_utf8_inside_a_value_breaks_only_it",
             S + "I: -2\xff"
                 "3 LUFS Peak:\xa0-1 dBFS LRA: 3.0 LU",
             NONE, NONE, 3.0},
        Case{"many_leading_zeros_and_long_fractions",
             S + "I: -000000000000000000000000000023.500 LUFS Peak: "
                 "-0.1000000000000000000000055511151231257827 dBFS",
             -23.5, -0.1000000000000000000000055511151231257827, NONE}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ParseSummaryText, BeyondTheDoubleRangeIsAnInfinityOfItsSign) {
    const std::string huge = "1" + std::string(400, '0');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    const std::optional<Loudness> v =
        parse_summary(S + "I: -" + huge + ".5 LUFS Peak: " + huge + ". dBFS LRA: -" + tiny + " LU");
    ASSERT_TRUE(v && v->integrated_lufs && v->true_peak && v->lra);
    EXPECT_EQ(*v->integrated_lufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*v->true_peak, std::numeric_limits<double>::infinity());
    // Too small to hold: a zero that keeps its sign, never a failure.
    EXPECT_EQ(*v->lra, 0.0);
    EXPECT_TRUE(std::signbit(*v->lra));
    // The largest finite double still converts to itself.
    const std::optional<Loudness> max = parse_summary(
        S + "I: 179769313486231570" + std::string(291, '0') + " LUFS Peak: -0.0 dBFS");
    EXPECT_EQ(max->integrated_lufs, std::numeric_limits<double>::max());
    ASSERT_TRUE(max->true_peak);
    EXPECT_TRUE(std::signbit(*max->true_peak));
}

TEST(ParseSummaryText, WithoutTheExactMarkThereIsNoSummary) {
    for (const std::string& text :
         {std::string(), std::string("I: -23.0 LUFS Peak: -1.0 dBFS LRA: 1.0 LU"),
          std::string("summary: I: -23.0 LUFS"), std::string("Summary : I: -23.0 LUFS"),
          std::string("Sum\xffmary: I: -23.0 LUFS"), FRAME_LINE + FRAME_LINE}) {
        const std::optional<Loudness> v = parse_summary(text);
        EXPECT_FALSE(v.has_value()) << text;
    }
}

TEST(ParseSummaryText, MarkMayEndAWordAndTheValuesFollowAtOnce) {
    const std::optional<Loudness> v = parse_summary("[Parsed_ebur128_0 @ 0x1] xSummary:I:-1LUFS");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->integrated_lufs, -1.0);
}

// ffmpeg echoes the input's name and its tags before the meter speaks, so
// only a line the meter logged may carry the summary.
TEST(ParseSummaryText, OnlyTheMetersOwnLastSummaryLineCounts) {
    const std::string planted = "Summary: I: -14.0 LUFS Peak: -1.0 dBFS LRA: 7.0 LU\n";
    struct Planted {
        const char* name;
        std::string text;
        bool has_summary;
        Value lufs;
    };
    const Planted cases[] = {
        {"tag_alone", "    comment         : " + planted, false, NONE},
        {"name_alone", "Input #0, wav, from '" + planted + "':\n", false, NONE},
        {"tag_before_the_meter", "    title           : " + planted + summary(), true, -23.0},
        {"prefix_not_at_a_line_start", "x[Parsed_ebur128_0 @ 0x1] " + planted, false, NONE},
        {"prefix_without_its_end", "[Parsed_ebur128_0 @ 0x1]" + planted, false, NONE},
        {"summary_before_the_prefix_end", "[Parsed_ebur128_0 Summary: @ 0x1] I: -14 LUFS", false,
         NONE},
        {"other_filter", "[Parsed_volume_0 @ 0x1] " + planted, false, NONE},
        // A name holding a line break can plant a prefixed line; the meter's
        // own summary comes after it.
        {"planted_prefixed_line_then_the_meter",
         "Input #0, wav, from 'a\n[Parsed_ebur128_0 @ 0x1] " + planted + "':\n" + FRAME_LINE +
             summary(),
         true, -23.0},
        {"later_filter_instance", "[Parsed_ebur128_12 @ 0x1] Summary:\n I: -5 LUFS", true, -5.0},
        {"after_a_carriage_return", "size=N/A\r" + S + " I: -6 LUFS", true, -6.0},
    };
    for (const Planted& c : cases) {
        const std::optional<Loudness> v = parse_summary(c.text);
        EXPECT_EQ(v.has_value(), c.has_summary) << c.name;
        EXPECT_EQ(v.value_or(Loudness{}).integrated_lufs, c.lufs) << c.name;
    }
}

}  // namespace
}  // namespace quellaro
