#include "text_rules.hpp"

#include "unicode.hpp"

namespace quellaro {

std::string base_name(std::string_view path) {
#ifdef _WIN32
    auto pos = path.find_last_of("\\/");
#else
    auto pos = path.find_last_of('/');
#endif
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

int get_display_width(std::string_view text) {
    int width = 0;
    for (char32_t c : uni::decode_utf8(text)) width += uni::is_wide(c) ? 2 : 1;
    return width;
}

std::string shorten_name(std::string_view name, int max_width) {
    std::u32string cps = uni::decode_utf8(name);
    int total = 0;
    for (char32_t c : cps) total += uni::is_wide(c) ? 2 : 1;
    if (total <= max_width) return std::string(name);
    const int budget = max_width - 3;
    int running = 0;
    size_t keep = 0;
    for (; keep < cps.size(); ++keep) {
        int w = uni::is_wide(cps[keep]) ? 2 : 1;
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

std::string thread_label_text(const ThreadCount& count) {
    return "Using " + std::to_string(count.threads) +
           " threads (CPU: " + std::to_string(count.processors) + " threads)";
}

}  // namespace quellaro
