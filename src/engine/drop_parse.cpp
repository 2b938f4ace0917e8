#include "engine/drop_parse.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/unicode.hpp"

namespace fs = std::filesystem;

namespace quellaro {

namespace {

// One code point of UTF-8 text at i, with its length in bytes. An ill-formed
// sequence reads as U+FFFD, never a space; its bytes are kept as they are,
// since paths are cut out of the payload, never re-encoded.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i) {
    size_t next = i;
    const char32_t cp = uni::decode_next(s, i, next);
    return {cp, next - i};
}

using Span = std::pair<size_t, size_t>;  // [begin, end) in bytes

std::vector<Span> parse_spans(std::string_view payload) {
    std::vector<Span> spans;
    const size_t n = payload.size();
    const auto space_at = [&](size_t i) {
        auto [cp, len] = code_point_at(payload, i);
        return std::pair<bool, size_t>{is_drop_space(cp), len};
    };
    // The run of non-space characters from i.
    const auto bare_token = [&](size_t i) {
        size_t j = i;
        while (j < n) {
            auto [space, len] = space_at(j);
            if (space) break;
            j += len;
        }
        spans.emplace_back(i, j);
        return j;
    };

    const bool braces = payload.find('{') != std::string_view::npos;
    size_t i = 0;
    while (i < n) {
        auto [space, len] = space_at(i);
        if (space) {
            i += len;
            continue;
        }
        if (braces && payload[i] == '{') {
            // "}" is ASCII and never part of a longer UTF-8 sequence.
            const size_t close = payload.find('}', i + 1);
            if (close != std::string_view::npos && close != i + 1) {
                spans.emplace_back(i + 1, close);
                i = close + 1;
                continue;
            }
        }
        i = bare_token(i);
    }
    return spans;
}

// The number of continuation bytes a UTF-8 lead byte announces, or -1.
int continuation_count(char32_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return -1;
}

// The repaired text, and for each of its character boundaries the matching
// byte offset in the text as received (entries between boundaries unused).
struct Repaired {
    std::string text;
    std::vector<size_t> origin;
};

Repaired repair_with_origins(std::string_view s) {
    Repaired r;
    r.text.reserve(s.size());
    r.origin.assign(s.size() + 1, 0);
    size_t i = 0;
    while (i < s.size()) {
        r.origin[r.text.size()] = i;
        auto [cp, len] = code_point_at(s, i);
        const int more = cp <= 0xFF ? continuation_count(cp) : -1;
        if (more > 0) {
            // Gather the characters that would be the sequence's bytes.
            std::string bytes(1, static_cast<char>(cp));
            size_t j = i + len;
            for (int k = 0; k < more && j < s.size(); ++k) {
                auto [next, next_len] = code_point_at(s, j);
                if (next < 0x80 || next > 0xBF) break;
                bytes.push_back(static_cast<char>(next));
                j += next_len;
            }
            if (bytes.size() == static_cast<size_t>(more) + 1) {
                auto [decoded, decoded_len] = code_point_at(bytes, 0);
                if (decoded_len == bytes.size()) {
                    r.text += bytes;
                    i = j;
                    continue;
                }
            }
        }
        r.text.append(s.substr(i, len));
        i += len;
    }
    r.origin.resize(r.text.size() + 1);
    r.origin[r.text.size()] = s.size();
    return r;
}

}  // namespace

bool is_drop_space(char32_t c) {
    return (c >= 0x1C && c <= 0x1F) || uni::is_white_space(c);
}

std::vector<std::string> parse_drop_data(std::string_view payload) {
    std::vector<std::string> tokens;
    for (auto [b, e] : parse_spans(payload)) tokens.emplace_back(payload.substr(b, e - b));
    return tokens;
}

std::string repair_latin1_mojibake(std::string_view text) {
    return repair_with_origins(text).text;
}

std::vector<std::string> parse_mojibake_drop_data(
    std::string_view payload, const std::function<bool(const std::string&)>& names_something) {
    const Repaired r = repair_with_origins(payload);
    std::vector<std::string> tokens;
    for (auto [b, e] : parse_spans(r.text)) {
        std::string repaired = r.text.substr(b, e - b);
        std::string received(payload.substr(r.origin[b], r.origin[e] - r.origin[b]));
        if (repaired != received && !names_something(repaired) && names_something(received))
            tokens.push_back(std::move(received));
        else
            tokens.push_back(std::move(repaired));
    }
    return tokens;
}

std::vector<std::string> drop_paths(std::string_view payload, const ListSplitter& split) {
    if (auto elements = split(payload)) {
        std::erase(*elements, std::string());
        return std::move(*elements);
    }
    return parse_drop_data(payload);
}

std::vector<std::string> mojibake_drop_paths(
    std::string_view payload, const ListSplitter& split,
    const std::function<bool(const std::string&)>& names_something) {
    auto elements = split(payload);
    if (!elements) return parse_mojibake_drop_data(payload, names_something);
    std::vector<std::string> paths;
    for (std::string& received : *elements) {
        if (received.empty()) continue;
        std::string repaired = repair_latin1_mojibake(received);
        if (repaired != received && !names_something(repaired) && names_something(received))
            paths.push_back(std::move(received));
        else
            paths.push_back(std::move(repaired));
    }
    return paths;
}

std::vector<std::string> list_directory(const std::string& dir) {
    std::vector<std::string> names;
    // Throws on a folder that cannot be opened or read to its end.
    for (const fs::directory_entry& entry : fs::directory_iterator(path_from_utf8(dir)))
        names.push_back(utf8_from_path(entry.path().filename()));
    return names;
}

DroppedFiles collect_dropped_files(const std::vector<std::string>& tokens,
                                   const DirectoryLister& lister) {
    DroppedFiles out;
    for (const std::string& token : tokens) {
        if (is_directory_path(token)) {
            std::vector<std::string> names;
            try {
                names = lister(token);
            } catch (...) {
                out.unreadable_folders.push_back(token);
                continue;
            }
            for (const std::string& name : names) {
                std::string path = join_path(token, name);
                if (is_regular_file_path(path))
                    out.files.push_back(std::move(path));
                else if (!is_directory_path(path))
                    ++out.skipped_entries;
            }
        } else if (is_regular_file_path(token)) {
            out.files.push_back(token);
        }
    }
    return out;
}

std::string unreadable_folders_text(const std::vector<std::string>& folders) {
    if (folders.empty()) return {};
    std::string text = "Cannot read folder: " + folders.front();
    if (folders.size() > 1) {
        const size_t more = folders.size() - 1;
        text += " (and " + std::to_string(more) + (more == 1 ? " more folder)" : " more folders)");
    }
    return text;
}

}  // namespace quellaro
