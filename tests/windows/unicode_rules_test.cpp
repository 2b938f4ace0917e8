// The Unicode rules on every platform: ICU on Linux, the tables written from
// ICU on the Windows build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "engine/text_rules.hpp"

namespace {

namespace uni = quellaro::uni;

TEST(UnicodeRules, WhiteSpaceIsTheUnicodeProperty) {
    // U+2000 and U+200A are the two ends of one run, so a range that is short by one fails here.
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(uni::is_white_space(c)) << std::hex << unsigned(c);
    // U+200B sits one past the run ending at U+200A. Like U+FEFF and U+180E it is invisible, yet
    // lacks the White_Space property.
    for (char32_t c : {U'a', U'0', U'\u200B', U'\uFEFF', U'\u180E', U'\u00AD', U'\uFFFD'})
        EXPECT_FALSE(uni::is_white_space(c)) << std::hex << unsigned(c);
}

TEST(UnicodeRules, DecimalDigitsHaveTheirValues) {
    // Only decimal digits have a value; superscripts, circled numbers, ideographs and Roman
    // numerals give -1, as do '/' and ':', the neighbours of '0' and '9'. U+1D7CE to U+1D7FF holds
    // five runs of ten, so the last is offset 49, and 49 mod 10 is 9.
    const std::vector<std::pair<char32_t, int>> cases = {
        {U'0', 0},          {U'9', 9},       {U'\u0660', 0},  {U'\u0669', 9},
        {U'\u0966', 0},     {U'\u096F', 9},  {U'\uFF15', 5},  {U'\U0001D7CE', 0},
        {U'\U0001D7FF', 9}, {U'\u00B2', -1}, {U'\u2460', -1}, {U'\u4E00', -1},
        {U'\u216B', -1},    {U'a', -1},      {U'/', -1},      {U':', -1},
    };
    for (const auto& [c, value] : cases)
        EXPECT_EQ(uni::digit_value(c), value) << std::hex << unsigned(c);
}

TEST(UnicodeRules, WideIsEastAsianWidthFullOrWide) {
    for (char32_t c : {U'\u3042', U'\u4E00', U'\uFF21', U'\uAC00', U'\u2329', U'\U0001F600',
                       U'\U00020000', U'\U0003FFFD', U'\u3000'})
        EXPECT_TRUE(uni::is_wide(c)) << std::hex << unsigned(c);
    // U+00A1 and U+FFFD have ambiguous width, which counts as narrow here.
    for (char32_t c : {U'a', U'\u00E9', U'\u00A1', U'\uFF61', U'\u0301', U'\uFFFD', U'\u2603'})
        EXPECT_FALSE(uni::is_wide(c)) << std::hex << unsigned(c);
    // Three wide characters at 2 columns plus three narrow ones make 9; below, five wide ones make
    // 10.
    EXPECT_EQ(quellaro::get_display_width("日本語abc"), 9);
    EXPECT_EQ(quellaro::get_display_width("Ｆｕｌｌ😀"), 10);
}

TEST(UnicodeRules, LowerCaseIsTheFullMapping) {
    // Sigma becomes the final form only with a cased letter before it and none after, looking past
    // marks such as "." and "'". The literal with \xFF is split because a hex escape would take
    // the following B as another digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABC.WAV", "abc.wav"},
        {"ÀÉÎ Ünïcode", "àéî ünïcode"},
        {"İ", "i\u0307"},  // one letter becomes two code points
        {"ΣΑΣ", "σας"},    // final sigma
        {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
        {"ΟΔΥΣΣΕΥΣ.MP3", "οδυσσευσ.mp3"},  // "." is passed over, "M" is cased
        {"Σ", "σ"},
        {"ΑΣ'Β", "ασ'β"},  // a cased letter after the apostrophe
        {"ΑΣ'", "ας'"},
        {"ǅ", "ǆ"},
        {"ẞ", "ß"},
        {"Ꭰ", "ꭰ"},
        {"ⰀＡ𐐀", "ⰰａ𐐨"},
        {"A\xFF"
         "B",
         "a\uFFFD"
         "b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(uni::to_lower(in), out) << in;
}

TEST(UnicodeRules, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    // Bytes that begin a valid sequence share one replacement: E6 97 gives one, and the A after it
    // survives. E0 cannot be followed by 80, so E0 80 AF gives three.
    const std::vector<std::pair<std::string, std::u32string>> cases = {
        {"a\xC3\xA9z", U"a\u00E9z"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong lead bytes
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xE6\x97"
         "A",
         U"\uFFFDA"},  // cut short
        {"\xF0\x9F\x98", U"\uFFFD"},
        {"\x80\xBF", U"\uFFFD\uFFFD"},  // lone trail bytes
        {"\xFE\xFF", U"\uFFFD\uFFFD"},
        {"I:\xFF -23.0 LUFS", U"I:\uFFFD -23.0 LUFS"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(uni::decode_utf8(in), out) << in;
    EXPECT_EQ(uni::encode_utf8(U"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
