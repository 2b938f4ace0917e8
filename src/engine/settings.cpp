#include "engine/settings.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "base/text_join.hpp"
#include "base/unicode.hpp"
#include "engine/csv_output.hpp"
#include "engine/text_rules.hpp"

#ifdef _WIN32
#include <sys/stat.h>
#include <windows.h>
// shlobj.h needs the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
    return join_text({"'", terminal_safe(text), "'"});
}

std::string describe(int error) {
    return std::error_code(error != 0 ? error : EIO, std::generic_category()).message();
}

// What reading the settings file gave: its bytes, or that it is missing,
// or why it cannot be read.
struct FileText {
    std::string bytes;
    bool missing = false;
    std::optional<std::string> refusal;
};

// What a file that is no regular file is, in words.
std::string kind_of(unsigned mode) {
#ifdef _WIN32
    if ((mode & _S_IFMT) == _S_IFDIR) return "a folder";
    if ((mode & _S_IFMT) == _S_IFCHR) return "a device";
#else
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
#endif
    return "no regular file";
}

bool is_regular(unsigned mode) {
#ifdef _WIN32
    return (mode & _S_IFMT) == _S_IFREG;
#else
    return S_ISREG(mode);
#endif
}

std::string not_regular(unsigned mode) {
    return "it is " + kind_of(mode) + ", not a regular file";
}

std::string too_large() {
    return "it is larger than " + std::to_string(SETTINGS_FILE_MOST_BYTES >> 20) +
           " MiB, the most a settings file may hold";
}

// Opens the file for reading; null with `text` saying why not. A named pipe
// is opened without waiting for a writer, and whatever is opened is looked
// at again once open, so that a name swapped in between is caught too.
std::FILE* open_settings(const std::string& path, FileText& text) {
    errno = 0;
#ifdef _WIN32
    const std::filesystem::path name = path_from_utf8(path);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(name, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        text.missing = true;
        return nullptr;
    }
    if (ec) {
        text.refusal = ec.message();
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(status)) {
        text.refusal =
            std::filesystem::is_directory(status) ? not_regular(_S_IFDIR) : not_regular(0);
        return nullptr;
    }
    std::FILE* file = _wfopen(name.c_str(), L"rb");
    if (!file) {
        if (errno == ENOENT)
            text.missing = true;
        else
            text.refusal = describe(errno);
        return nullptr;
    }
    struct _stat64 info {};
    const bool known = _fstat64(_fileno(file), &info) == 0;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            text.missing = true;
        else
            text.refusal = describe(errno);
        return nullptr;
    }
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    std::FILE* file = known ? ::fdopen(fd, "rb") : nullptr;
    if (!file) {
        text.refusal = describe(errno);
        ::close(fd);
        return nullptr;
    }
#endif
    if (!known) {
        text.refusal = describe(errno);
    } else if (!is_regular(info.st_mode)) {
        text.refusal = not_regular(info.st_mode);
    } else if (info.st_size < 0 ||
               static_cast<std::uintmax_t>(info.st_size) > SETTINGS_FILE_MOST_BYTES) {
        text.refusal = too_large();
    }
    if (text.refusal) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// The settings file as it is now: at most SETTINGS_FILE_MOST_BYTES of a
// regular file.
FileText read_settings_file(const std::string& path) {
    FileText text;
    std::FILE* file = open_settings(path, text);
    if (!file) return text;
    char buffer[4096];
    size_t n = 0;
    // One byte past the most: a file that grew since it was looked at is
    // found too large, never cut short.
    while (text.bytes.size() <= SETTINGS_FILE_MOST_BYTES &&
           (n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.bytes.append(buffer, n);
    if (std::ferror(file))
        text.refusal = describe(errno);
    else if (text.bytes.size() > SETTINGS_FILE_MOST_BYTES)
        text.refusal = too_large();
    std::fclose(file);
    if (text.refusal) text.bytes.clear();
    return text;
}

// A file's lines, each with the line break that ends it ("" for a last line
// without one), after its byte-order mark.
struct Lines {
    bool byte_order_mark = false;
    std::vector<std::pair<std::string, std::string>> lines;  // text, line break
};

Lines split_lines(std::string_view text) {
    Lines out;
    if (text.starts_with(uni::BYTE_ORDER_MARK)) {
        out.byte_order_mark = true;
        text.remove_prefix(uni::BYTE_ORDER_MARK.size());
    }
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        std::string_view line_break;
        if (end != std::string_view::npos) {
            line_break = "\n";
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
                line_break = "\r\n";
            }
        }
        out.lines.emplace_back(std::string(line), std::string(line_break));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

// Whether a line sets `key`.
bool sets(const std::string& line, std::string_view key) {
    if (holds_nothing(line) || !is_utf8(line)) return false;
    const auto setting = split_setting(line);
    return setting && setting->first == key;
}

// The file's text with the key's line saying `value`: the key's first line
// takes it and any later one goes, or a new line goes at the end, with the
// file's own line break (its first; LF for a file without one). Nothing when
// the file says exactly that already.
std::optional<std::string> with_setting(std::string_view text, std::string_view key,
                                        std::string_view value) {
    Lines file = split_lines(text);
    std::string wanted(key);
    wanted += '=';
    wanted += value;
    std::optional<size_t> first;
    size_t count = 0;
    bool same = false;
    for (size_t i = 0; i < file.lines.size(); ++i) {
        if (!sets(file.lines[i].first, key)) continue;
        ++count;
        if (!first) {
            first = i;
            same = split_setting(file.lines[i].first)->second == value;
        }
    }
    if (count == 1 && same) return std::nullopt;
    if (first) {
        file.lines[*first].first = wanted;
        for (size_t i = file.lines.size(); i-- > *first + 1;)
            if (sets(file.lines[i].first, key))
                file.lines.erase(file.lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
        std::string line_break = "\n";
        for (const auto& line : file.lines)
            if (!line.second.empty()) {
                line_break = line.second;
                break;
            }
        if (file.lines.empty()) file.lines.emplace_back(FIRST_LINE, line_break);
        if (file.lines.back().second.empty()) file.lines.back().second = line_break;
        file.lines.emplace_back(std::move(wanted), line_break);
    }
    std::string out(file.byte_order_mark ? uni::BYTE_ORDER_MARK : std::string_view());
    for (const auto& [line, line_break] : file.lines) {
        out += line;
        out += line_break;
    }
    return out;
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
    const FileText file = read_settings_file(path_);
    if (file.missing) return;
    const std::string where = "settings file " + terminal_safe(path_);
    if (file.refusal) {
        problem_ = where + ": cannot be read (" + *file.refusal +
                   "); the defaults are used, and the file is left as it is";
        return;
    }
    const Lines lines = split_lines(file.bytes);
    for (size_t i = 0; i < lines.lines.size(); ++i) read_line(lines.lines[i].first, i + 1);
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
    if (path_.empty()) return std::nullopt;
    const std::string where = "settings file " + terminal_safe(path_);
    // The file as it is now, another window's changes included.
    const FileText file = read_settings_file(path_);
    if (file.refusal)
        return where + ": not saved, since it cannot be read (" + *file.refusal +
               "); it is left as it is";
    const std::optional<std::string> text = with_setting(file.bytes, key, value);
    if (!text) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path folder = path_from_utf8(path_).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) return where + ": not saved (" + ec.message() + ")";
    CsvOutput output(path_, WriteMode::wait);
    if (std::optional<std::string> failure = output.write_text(*text))
        return where + ": not saved (" + *failure + ")";
    return std::nullopt;
}

}  // namespace quellaro
