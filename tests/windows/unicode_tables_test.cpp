// The tables that the Windows build uses answer exactly as ICU does, for every
// code point and in every context that the lower-case mapping looks at.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/unicode.hpp"
#include "base/unicode_tables.hpp"

namespace {

namespace uni = quellaro::uni;
namespace tables = quellaro::uni_tables;

constexpr char32_t LAST = 0x10FFFF;

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

TEST(UnicodeTables, PropertiesMatchIcuForEveryCodePoint) {
    for (char32_t c = 0; c <= LAST; ++c) {
        ASSERT_EQ(tables::is_white_space(c), uni::is_white_space(c)) << std::hex << unsigned(c);
        ASSERT_EQ(tables::digit_value(c), uni::digit_value(c)) << std::hex << unsigned(c);
        ASSERT_EQ(tables::is_wide(c), uni::is_wide(c)) << std::hex << unsigned(c);
    }
}

TEST(UnicodeTables, LowerCaseMatchesIcuForEveryCodePointAndSigmaContext) {
    for (char32_t c = 0; c <= LAST; ++c) {
        if (is_surrogate(c)) continue;
        const std::string x = uni::encode_utf8(std::u32string(1, c));
        ASSERT_EQ(tables::to_lower(x), uni::to_lower(x)) << std::hex << unsigned(c);
        // What stands between a cased letter and a capital sigma, on either
        // side, decides between the final and the ordinary form.
        for (const std::string& s : {"A" + x + "Σ", "AΣ" + x + "B", "AΣ" + x, x + "Σ"})
            ASSERT_EQ(tables::to_lower(s), uni::to_lower(s)) << std::hex << unsigned(c);
    }
}

TEST(UnicodeTables, DecodingMatchesIcuOnArbitraryBytes) {
    std::mt19937 rng(4242);
    // Bytes near the edges of the valid ranges turn up more often than chance
    // would bring them.
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF,
                                   0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFE, 0xFF};
    std::uniform_int_distribution<int> length(0, 10), any(0, 255), pick(0, sizeof edges - 1),
        coin(0, 1);
    for (int round = 0; round < 300000; ++round) {
        std::string bytes;
        for (int n = length(rng); n > 0; --n)
            bytes += static_cast<char>(coin(rng) ? edges[pick(rng)] : any(rng));
        ASSERT_EQ(tables::decode_utf8(bytes), uni::decode_utf8(bytes)) << round;
        for (size_t pos = 0; pos < bytes.size(); ++pos) {
            size_t next_tables = 0, next_icu = 0;
            ASSERT_EQ(tables::decode_next(bytes, pos, next_tables),
                      uni::decode_next(bytes, pos, next_icu));
            ASSERT_EQ(next_tables, next_icu) << round << " at " << pos;
        }
        ASSERT_EQ(tables::to_lower(bytes), uni::to_lower(bytes)) << round;
    }
}

TEST(UnicodeTables, EncodingMatchesIcu) {
    for (char32_t c = 0; c <= LAST + 2; ++c) {
        const std::u32string one(1, c);
        ASSERT_EQ(tables::encode_utf8(one), uni::encode_utf8(one)) << std::hex << unsigned(c);
    }
}

}  // namespace
