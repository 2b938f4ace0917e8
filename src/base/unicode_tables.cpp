#include "base/unicode_tables.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quellaro::uni_tables {

namespace {

struct Range {
    char32_t first, last;
};
struct DigitRange {
    char32_t first, last;
    int value_of_first;
};
struct SimpleLower {
    char32_t from, to;
};
struct FullLower {
    char32_t from;
    std::size_t length;
    char32_t to[3];
};

#include "unicode_tables_data.inc"

template <std::size_t N>
const Range* find_range(const Range (&table)[N], char32_t c) {
    const Range* it = std::upper_bound(std::begin(table), std::end(table), c,
                                       [](char32_t x, const Range& r) { return x < r.first; });
    if (it == std::begin(table)) return nullptr;
    --it;
    return c <= it->last ? it : nullptr;
}

template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
    return find_range(table, c) != nullptr;
}

bool is_trail(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// Whether a cased letter comes next in the given direction, passing over
// case-ignorable characters.
bool cased_letter_next(const std::u32string& text, std::size_t at, bool forward) {
    std::size_t i = at;
    for (;;) {
        if (forward) {
            if (++i >= text.size()) return false;
        } else {
            if (i == 0) return false;
            --i;
        }
        if (in(SIGMA_CASED, text[i])) return true;
        if (!in(SIGMA_SKIPPED, text[i])) return false;
    }
}

}  // namespace

char32_t decode_next(std::string_view utf8, size_t pos, size_t& next) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = pos;
    const unsigned char lead = s[i++];
    next = i;
    if (lead < 0x80) return lead;
    std::size_t trails;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    char32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trails = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trails = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trails = 3;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return REPLACEMENT;
    }
    // A maximal subpart of a valid sequence becomes one U+FFFD; the byte that
    // broke it starts afresh.
    for (std::size_t k = 0; k < trails; ++k) {
        if (i >= n) return REPLACEMENT;
        const unsigned char b = s[i];
        const bool fits = k == 0 ? (b >= low && b <= high) : is_trail(b);
        if (!fits) return REPLACEMENT;
        c = (c << 6) | (b & 0x3F);
        next = ++i;
    }
    return c;
}

std::u32string decode_utf8(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out.push_back(decode_next(utf8, i, i));
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return in(WHITE_SPACE, c);
}

int digit_value(char32_t c) {
    const DigitRange* it =
        std::upper_bound(std::begin(DIGITS), std::end(DIGITS), c,
                         [](char32_t x, const DigitRange& r) { return x < r.first; });
    if (it == std::begin(DIGITS)) return -1;
    --it;
    return c <= it->last ? it->value_of_first + static_cast<int>(c - it->first) : -1;
}

bool is_wide(char32_t c) {
    return in(WIDE, c);
}

std::string to_lower(std::string_view utf8) {
    const std::u32string text = decode_utf8(utf8);
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == CAPITAL_SIGMA && cased_letter_next(text, i, false) &&
            !cased_letter_next(text, i, true)) {
            out.push_back(FINAL_SIGMA);
            continue;
        }
        const FullLower* full = std::find_if(std::begin(FULL_LOWER), std::end(FULL_LOWER),
                                             [c](const FullLower& f) { return f.from == c; });
        if (full != std::end(FULL_LOWER)) {
            out.append(full->to, full->length);
            continue;
        }
        const SimpleLower* simple =
            std::lower_bound(std::begin(LOWER), std::end(LOWER), c,
                             [](const SimpleLower& m, char32_t x) { return m.from < x; });
        out.push_back(simple != std::end(LOWER) && simple->from == c ? simple->to : c);
    }
    return encode_utf8(out);
}

}  // namespace quellaro::uni_tables
