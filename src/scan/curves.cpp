#include "scan/curves.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/paths.hpp"
#include "base/unicode.hpp"

namespace quellaro {

namespace {

namespace fs = std::filesystem;

void append_fixed(std::string& out, double value, int decimals) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (ec == std::errc()) out.append(buffer, end);
}

void append_level(std::string& out, const std::optional<double>& level) {
    out.push_back(',');
    if (level) append_fixed(out, *level, 1);
}

// Where a path leads once its links are followed, in lower case, so that
// two spellings of one file (and, on a system that ignores case, two
// cases of one name) meet.
std::string identity(const std::string& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path_from_utf8(path), ec);
    if (ec) resolved = fs::absolute(path_from_utf8(path), ec).lexically_normal();
    return uni::to_lower(utf8_from_path(resolved));
}

std::optional<std::string> write_text(const std::string& path, const std::string& text) {
    errno = 0;
#ifdef _WIN32
    std::FILE* file = _wfopen(path_from_utf8(path).c_str(), L"wb");
#else
    std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
    if (!file) return std::string(std::strerror(errno ? errno : EIO));
    bool failed = std::fwrite(text.data(), 1, text.size(), file) != text.size();
    failed = std::fflush(file) != 0 || failed;
    const int failure = errno;
    if (std::fclose(file) != 0 || failed)
        return std::string(std::strerror(failure ? failure : EIO));
    return std::nullopt;
}

}  // namespace

std::string curve_csv_text(const LoudnessHistory& history) {
    std::string out =
        "start_s,end_s,short_term_low_lufs,short_term_high_lufs,momentary_high_lufs\r\n";
    for (size_t i = 0; i < history.bin_count(); ++i) {
        const LoudnessBin bin = history.bin(i);
        append_fixed(out, bin.start, 3);
        out.push_back(',');
        append_fixed(out, bin.end, 3);
        append_level(out, bin.short_term_low);
        append_level(out, bin.short_term_high);
        append_level(out, bin.momentary_high);
        out += "\r\n";
    }
    return out;
}

std::optional<std::string> prepare_curves_folder(const std::string& folder) {
    if (is_directory_path(folder)) return std::nullopt;
    std::error_code ec;
    fs::create_directories(path_from_utf8(folder), ec);
    if (ec) return ec.message();
    if (!is_directory_path(folder))
        return std::error_code(ENOTDIR, std::generic_category()).message();
    return std::nullopt;
}

std::optional<std::string> write_curves(const std::string& folder,
                                        const std::vector<CurveFile>& files,
                                        const std::vector<std::string>& untouchable) {
    std::set<std::string> taken;
    for (const std::string& path : untouchable) taken.insert(identity(path));
    for (const CurveFile& file : files) {
        if (!file.history) continue;
        const std::string base(last_component(file.path));
        std::string target;
        for (unsigned n = 1;; ++n) {
            const std::string name =
                n == 1 ? base + ".csv" : base + "-" + std::to_string(n) + ".csv";
            target = join_path(folder, name);
            // Something there that is not a plain file (a folder, a link to
            // one) is not ours to replace either.
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(path_from_utf8(target), ec);
            const bool free = !fs::exists(status) || fs::is_regular_file(status);
            if (free && taken.insert(identity(target)).second) break;
        }
        if (std::optional<std::string> failure = write_text(target, curve_csv_text(*file.history)))
            return target + ": " + *failure;
    }
    return std::nullopt;
}

}  // namespace quellaro
