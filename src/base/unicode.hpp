// The Unicode rules the program relies on, all taken from ICU: decoding with
// replacement, White_Space, decimal digits, East Asian Width, lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace quellaro::uni {

// UTF-8's byte-order mark, which text files for spreadsheets begin with.
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// UTF-8 to code points; every invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);
// The code point that starts at byte `pos` (pos < utf8.size()), U+FFFD for an
// invalid sequence; `next` gets the offset after it.
char32_t decode_next(std::string_view utf8, size_t pos, size_t& next);

// The White_Space property.
bool is_white_space(char32_t c);
// The value of a decimal digit (general category Nd), or -1.
int digit_value(char32_t c);
// East Asian Width class F or W.
bool is_wide(char32_t c);
// The full Unicode lower-case mapping, locale-independent.
std::string to_lower(std::string_view utf8);

}  // namespace quellaro::uni
