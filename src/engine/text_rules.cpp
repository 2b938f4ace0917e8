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

std::string shorten_track_name(std::string_view base, std::string_view track_label, int max_width) {
    if (track_label.empty()) return shorten_name(base, max_width);
    std::string tail(TRACK_SEPARATOR);
    tail += track_label;
    const int base_width = get_display_width(base);
    const int tail_width = get_display_width(tail);
    if (base_width + tail_width <= max_width) return std::string(base) + tail;
    // At least a character and "..." of the file's name before the label.
    constexpr int LEAST_BASE = 4;
    if (max_width - tail_width < LEAST_BASE)
        return shorten_name(std::string(base) + tail, max_width);
    return shorten_name(base, max_width - tail_width) + tail;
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

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::string_view lead, unsigned value) {
    out += lead;
    out += HEX_DIGITS[(value >> 4) & 0xF];
    out += HEX_DIGITS[value & 0xF];
}

// The replacement character's own encoding, which is valid text.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x20) {
            // U+2400 + the control's value: E2 90 80..9F.
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + byte);
            ++pos;
        } else if (byte == 0x7F) {
            out += "\u2421";  // SYMBOL FOR DELETE
            ++pos;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++pos;
        } else {
            size_t next = pos;
            const char32_t c = uni::decode_next(text, pos, next);
            const std::string_view bytes = text.substr(pos, next - pos);
            if (c == U'\uFFFD' && bytes != REPLACEMENT) {
                for (char b : bytes) append_hex(out, "\\x", static_cast<unsigned char>(b));
            } else if (c >= 0x80 && c <= 0x9F) {
                append_hex(out, "\\u00", static_cast<unsigned>(c));
            } else {
                out += bytes;
            }
            pos = next;
        }
    }
    return out;
}

}  // namespace quellaro
