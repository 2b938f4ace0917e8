#include "engine/text_rules.hpp"

#include <charconv>

#include "base/paths.hpp"
#include "base/unicode.hpp"

namespace quellaro {

std::string base_name(std::string_view path) {
    return std::string(last_component(path));
}

std::string one_decimal(double value) {
    // Room for the largest double in fixed notation: 309 digits, sign, ".0".
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
}

namespace {

int char_width(char32_t c) {
    return uni::is_wide(c) ? 2 : 1;
}

}  // namespace

int get_display_width(std::string_view text) {
    int width = 0;
    for (char32_t c : uni::decode_utf8(text)) width += char_width(c);
    return width;
}

std::string shorten_name(std::string_view name, int max_width) {
    if (get_display_width(name) <= max_width) return std::string(name);
    const std::u32string cps = uni::decode_utf8(name);
    const int budget = max_width - 3;
    int running = 0;
    size_t keep = 0;
    for (; keep < cps.size(); ++keep) {
        const int w = char_width(cps[keep]);
        if (running + w > budget) break;
        running += w;
    }
    return uni::encode_utf8(std::u32string_view(cps).substr(0, keep)) + "...";
}

std::string line_safe(std::string_view text, bool keep_tabs) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\n':
                out += "\u240A";
                break;  // SYMBOL FOR LINE FEED
            case '\r':
                out += "\u240D";
                break;  // SYMBOL FOR CARRIAGE RETURN
            case '\t':
                if (keep_tabs)
                    out += c;
                else
                    out += "\u2409";  // SYMBOL FOR HORIZONTAL TABULATION
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace quellaro
