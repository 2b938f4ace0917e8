// The Unicode rules from generated tables, for builds without ICU.
#include "base/unicode.hpp"
#include "base/unicode_tables.hpp"

namespace quellaro::uni {

std::u32string decode_utf8(std::string_view utf8) {
    return uni_tables::decode_utf8(utf8);
}
char32_t decode_next(std::string_view utf8, size_t pos, size_t& next) {
    return uni_tables::decode_next(utf8, pos, next);
}
std::string encode_utf8(std::u32string_view text) {
    return uni_tables::encode_utf8(text);
}
bool is_white_space(char32_t c) {
    return uni_tables::is_white_space(c);
}
int digit_value(char32_t c) {
    return uni_tables::digit_value(c);
}
bool is_wide(char32_t c) {
    return uni_tables::is_wide(c);
}
std::string to_lower(std::string_view utf8) {
    return uni_tables::to_lower(utf8);
}

}  // namespace quellaro::uni
