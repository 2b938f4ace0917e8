#include "engine/settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "engine/csv_output.hpp"
#include "engine/text_rules.hpp"

#ifdef _WIN32
#include <windows.h>
// shlobj.h needs the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace quellaro {
namespace {

constexpr std::string_view TARGET_KEY = "target";
constexpr std::string_view CUSTOM_TARGET_KEY = "custom_target";
constexpr std::string_view DUAL_MONO_KEY = "dual_mono";

// What a new file starts with, for the person who opens it.
constexpr std::string_view FIRST_LINE = "# Quellaro's settings: one key=value a line.";

// A damaged file names this many of its faults; the rest are counted.
constexpr size_t NAMED_FAULTS = 3;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string_view trim_blanks(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Blank lines and comments hold no setting.
bool holds_nothing(std::string_view line) {
    const std::string_view text = trim_blanks(line);
    return text.empty() || text.front() == '#';
}

// A line's key and value, blanks around each taken away; nothing for a line
// without "=".
std::optional<std::pair<std::string_view, std::string_view>> split_setting(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{trim_blanks(line.substr(0, eq)), trim_blanks(line.substr(eq + 1))};
}

bool is_utf8(std::string_view text) {
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    for (size_t pos = 0; pos < text.size();) {
        size_t next = pos;
        if (uni::decode_next(text, pos, next) == U'\uFFFD' &&
            text.substr(pos, REPLACEMENT.size()) != REPLACEMENT)
            return false;
        pos = next;
    }
    return true;
}

std::string quoted(std::string_view text) {
    // Appended piece by piece: GCC 12 at -O3 takes `"'" + text` for an
    // overlapping copy and warns.
    std::string out(1, '\'');
    out += terminal_safe(text);
    out += '\'';
    return out;
}

std::string describe(int error) {
    return std::error_code(error != 0 ? error : EIO, std::generic_category()).message();
}

// The whole file, or the error number that stopped its reading (ENOENT for
// a file that is not there).
std::pair<std::string, int> read_whole(const std::string& path) {
    errno = 0;
#ifdef _WIN32
    std::FILE* file = _wfopen(path_from_utf8(path).c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) return {{}, errno != 0 ? errno : EIO};
    std::string bytes;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    const int error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(file);
    return {std::move(bytes), error};
}

}  // namespace

std::optional<std::string> settings_file_path_from(
    const std::function<std::optional<std::string>(const char* name)>& env) {
    std::string folder;
    if (const std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
        xdg && xdg->starts_with('/')) {
        folder = *xdg;
    } else if (const std::optional<std::string> home = env("HOME"); home && !home->empty()) {
        folder = join_path(*home, ".config");
    } else {
        return std::nullopt;
    }
    return join_path(join_path(folder, "quellaro"), "settings.conf");
}

std::optional<std::string> settings_file_path() {
#ifdef _WIN32
    PWSTR wide = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &wide);
    std::optional<std::string> path;
    if (SUCCEEDED(result) && wide && *wide)
        path = join_path(join_path(utf8_from_path(std::filesystem::path(wide)), "Quellaro"),
                         "settings.conf");
    CoTaskMemFree(wide);
    return path;
#else
    return settings_file_path_from([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
#endif
}

Target chosen_target(const Settings& settings) {
    if (settings.target == CUSTOM_KEY) return settings.custom;
    if (const Target* target = find_target(settings.target)) return *target;
    return default_target();
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
    read();
}

void SettingsStore::read() {
    if (path_.empty()) return;
    auto [bytes, error] = read_whole(path_);
    if (error == ENOENT) return;
    const std::string where = "settings file " + terminal_safe(path_);
    if (error != 0) {
        writable_ = false;
        problem_ = where + ": cannot be read (" + describe(error) +
                   "); the defaults are used, and the file is left as it is";
        return;
    }
    std::string_view text = bytes;
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines_.emplace_back(line);
        read_line(line, ++number);
    }
    if (damage_.empty()) return;
    std::string named;
    for (size_t i = 0; i < damage_.size() && i < NAMED_FAULTS; ++i) {
        if (i > 0) named += "; ";
        named += damage_[i];
    }
    if (damage_.size() > NAMED_FAULTS)
        named += "; and " + std::to_string(damage_.size() - NAMED_FAULTS) + " more";
    problem_ = where + ": " + named + "; the defaults stand in for " +
               (damage_.size() == 1 ? "it" : "these");
}

void SettingsStore::read_line(std::string_view line, size_t number) {
    if (holds_nothing(line)) return;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (!is_utf8(line)) {
        damage_.push_back(at + "not UTF-8 text");
        return;
    }
    const auto setting = split_setting(line);
    if (!setting || setting->first.empty()) {
        damage_.push_back(at + "not key=value");
        return;
    }
    const auto [key, value] = *setting;
    if (key == TARGET_KEY) {
        if (value == CUSTOM_KEY || find_target(value)) {
            values_.target = std::string(value);
        } else {
            values_.target = Settings{}.target;
            damage_.push_back(at + "unknown target " + quoted(value));
        }
    } else if (key == CUSTOM_TARGET_KEY) {
        ParsedTarget parsed = parse_custom_target(value);
        if (parsed.target) {
            values_.custom = std::move(*parsed.target);
        } else {
            values_.custom = Settings{}.custom;
            damage_.push_back(at + std::string(CUSTOM_TARGET_KEY) + ": " +
                              terminal_safe(parsed.error));
        }
    } else if (key == DUAL_MONO_KEY) {
        if (value == "true" || value == "false") {
            values_.dual_mono = value == "true";
        } else {
            values_.dual_mono = Settings{}.dual_mono;
            damage_.push_back(at + std::string(DUAL_MONO_KEY) + " is " + quoted(value) +
                              ", not true or false");
        }
    }
    // Any other key is a newer version's: kept, and not this version's
    // business.
}

std::optional<std::string> SettingsStore::set_target(std::string_view key) {
    values_.target = std::string(key);
    return set(TARGET_KEY, values_.target);
}

std::optional<std::string> SettingsStore::set_custom(const Target& custom) {
    values_.custom = custom;
    return set(CUSTOM_TARGET_KEY, custom_target_text(custom));
}

std::optional<std::string> SettingsStore::set_dual_mono(bool on) {
    values_.dual_mono = on;
    return set(DUAL_MONO_KEY, on ? "true" : "false");
}

std::optional<std::string> SettingsStore::set(std::string_view key, const std::string& value) {
    std::string wanted(key);
    wanted += '=';
    wanted += value;
    // The key's lines: the first takes the new value, any later one goes.
    std::optional<size_t> first;
    size_t count = 0;
    bool same = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (holds_nothing(lines_[i]) || !is_utf8(lines_[i])) continue;
        const auto setting = split_setting(lines_[i]);
        if (!setting || setting->first != key) continue;
        ++count;
        if (!first) {
            first = i;
            same = setting->second == value;
        }
    }
    if (count == 1 && same) return std::nullopt;
    if (first) {
        lines_[*first] = wanted;
        for (size_t i = lines_.size(); i-- > *first + 1;) {
            if (holds_nothing(lines_[i]) || !is_utf8(lines_[i])) continue;
            const auto setting = split_setting(lines_[i]);
            if (setting && setting->first == key)
                lines_.erase(lines_.begin() + static_cast<long>(i));
        }
    } else {
        if (lines_.empty()) lines_.emplace_back(FIRST_LINE);
        lines_.push_back(wanted);
    }

    if (path_.empty()) return std::nullopt;
    if (!writable_)
        return "settings file " + terminal_safe(path_) +
               ": not saved, since it could not be read; it is left as it is";
    std::string text;
    for (const std::string& line : lines_) {
        text += line;
        text += '\n';
    }
    std::error_code ec;
    const std::filesystem::path folder = path_from_utf8(path_).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) return "settings file " + terminal_safe(path_) + ": not saved (" + ec.message() + ")";
    CsvOutput output(path_, WriteMode::wait);
    if (std::optional<std::string> failure = output.write_text(text))
        return "settings file " + terminal_safe(path_) + ": not saved (" + *failure + ")";
    return std::nullopt;
}

}  // namespace quellaro
