// The same Unicode rules as unicode.hpp, answered from tables that
// unicode_tables_gen writes from ICU at build time. Used where ICU cannot be
// linked (the MinGW cross build run under Wine); tests hold it equal to ICU.
#pragma once

#include <string>
#include <string_view>

namespace quellaro::uni_tables {

std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);
char32_t decode_next(std::string_view utf8, size_t pos, size_t& next);
bool is_white_space(char32_t c);
int digit_value(char32_t c);
bool is_wide(char32_t c);
std::string to_lower(std::string_view utf8);

}  // namespace quellaro::uni_tables
