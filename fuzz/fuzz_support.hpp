// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quellaro::fuzz {

// Stops the run with a message; libFuzzer saves the input that got here.
[[noreturn]] inline void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz check failed: %s (input %zu bytes)\n", what, input.size());
    std::abort();
}

inline void check(bool ok, const char* what, std::string_view input) {
    if (!ok) fail(what, input);
}

// The input cut at separator bytes, so one input can stand for several
// strings (names, arguments, fields).
inline std::vector<std::string> pieces(std::string_view input, char separator = '\0') {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = input.find(separator, start);
        out.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Whether text is well-formed UTF-8 without NUL (what a path or a name can be).
inline bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t more;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF)
            more = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF)
            more = 2, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4)
            more = 3, cp = b & 0x07;
        else
            return false;
        if (i + more >= s.size()) return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

}  // namespace quellaro::fuzz
