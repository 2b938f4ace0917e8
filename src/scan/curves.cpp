#include "scan/curves.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/paths.hpp"
#include "base/text_join.hpp"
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

bool is_protected(const std::optional<FileIdentity>& identity,
                  const std::vector<FileIdentity>& protected_files) {
    return identity && std::find(protected_files.begin(), protected_files.end(), *identity) !=
                           protected_files.end();
}

// FNV-1a: short, stable across runs and platforms, and enough to tell apart
// the few long names that share a start.
std::uint32_t name_hash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

constexpr std::string_view CURVE_HEADER =
    "start_s,end_s,short_term_low_lufs,short_term_high_lufs,momentary_high_lufs\r\n";

constexpr std::string_view LINK_REFUSED = "is a symbolic link, which is not followed";
constexpr std::string_view NOT_REGULAR = "is not a regular file";
constexpr std::string_view PROTECTED = "is an input file or the main CSV";

#ifdef _WIN32

std::string last_error_words() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

std::optional<std::wstring> wide_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    try {
        return path_from_utf8(path).wstring();
    } catch (...) {
        return std::nullopt;
    }
}

#else

std::string errno_words(int error) {
    return std::string(std::strerror(error ? error : EIO));
}

#endif

}  // namespace

std::string curve_csv_text(const LoudnessHistory& history) {
    std::string out(CURVE_HEADER);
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

std::optional<std::string> try_writing_into(const std::string& folder) {
    // A name no curve gets (curves end in ".csv"), unique to this process.
#ifdef _WIN32
    const std::string stem = ".quellaro-scan-" + std::to_string(GetCurrentProcessId()) + "-";
#else
    const std::string stem = ".quellaro-scan-" + std::to_string(::getpid()) + "-";
#endif
    for (int attempt = 0;; ++attempt) {
        const std::string probe = join_path(folder, stem + std::to_string(attempt) + ".probe");
#ifdef _WIN32
        const std::optional<std::wstring> wide = wide_path(probe);
        if (!wide) return std::error_code(EINVAL, std::generic_category()).message();
        HANDLE handle = CreateFileW(
            wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            return std::nullopt;
        }
        if (GetLastError() != ERROR_FILE_EXISTS || attempt >= 100) return last_error_words();
#else
        const int fd =
            ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return std::nullopt;
        }
        if (errno != EEXIST || attempt >= 100) return errno_words(errno);
#endif
    }
}

std::string curve_file_name(std::string_view base, unsigned number, int track) {
    const std::string suffix = join_text(
        {track > 0 ? ".track" : "", track > 0 ? std::to_string(track) : std::string(),
         number > 1 ? "-" : "", number > 1 ? std::to_string(number) : std::string(), ".csv"});
    if (base.size() + suffix.size() <= CURVE_NAME_MAX) return join_text({base, suffix});
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, name_hash(base), 16);
    std::string hex(digits, ec == std::errc() ? end : digits);
    hex.insert(0, 8 - std::min<size_t>(hex.size(), 8), '0');
    const std::string tail = join_text({"~", hex, suffix});
    // The longest start of the name that leaves room for the tail, ending
    // between two characters (an invalid byte counts as one).
    const size_t room = CURVE_NAME_MAX - tail.size();
    size_t keep = 0;
    for (size_t pos = 0; pos < base.size();) {
        size_t next = pos;
        uni::decode_next(base, pos, next);
        if (next > room) break;
        keep = pos = next;
    }
    return std::string(base.substr(0, keep)) + tail;
}

bool is_curve_file(const std::string& path) {
    // A curve holds at most BIN_COUNT lines of a few dozen bytes each.
    constexpr std::streamsize LIMIT = 256 * 1024;
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    std::string text(static_cast<size_t>(LIMIT) + 1, '\0');
    in.read(text.data(), LIMIT + 1);
    if (in.bad() || in.gcount() > LIMIT) return false;
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.compare(0, CURVE_HEADER.size(), CURVE_HEADER) != 0) return false;
    size_t commas = 0;
    for (size_t i = CURVE_HEADER.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',') {
            ++commas;
        } else if (c == '\r') {
            if (commas != 4 || i + 1 >= text.size() || text[i + 1] != '\n') return false;
            commas = 0;
            ++i;
        } else if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) {
            return false;
        }
    }
    return text.empty() || text.back() == '\n';
}

std::vector<CurveTarget> plan_curve_paths(const std::string& folder,
                                          const std::vector<CurveFile>& files,
                                          const std::vector<FileIdentity>& protected_files) {
    std::vector<CurveTarget> targets(files.size());
    // Names given out in this run, in lower case: a second "Song.wav" gets
    // its own name even where the file system ignores case.
    std::set<std::string> taken;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].history) continue;
        const std::string_view base = last_component(files[i].path);
        for (unsigned n = 1;; ++n) {
            const std::string name = curve_file_name(base, n, files[i].track);
            if (!taken.insert(uni::to_lower(name)).second) continue;
            const std::string path = join_path(folder, name);
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(path_from_utf8(path), ec);
            // A folder, a FIFO, a device: not a curve of ours, so not ours to
            // replace. A symbolic link keeps the name and is refused when
            // written, so it is reported rather than silently passed over.
            if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status))
                continue;
            CurveTarget target{path, std::nullopt};
            if (fs::is_regular_file(status)) {
                const std::optional<FileIdentity> identity = file_identity(path);
                if (is_protected(identity, protected_files)) {
                    if (!is_curve_file(path)) continue;
                    target.earlier_curve = identity;
                }
            }
            targets[i] = std::move(target);
            break;
        }
    }
    return targets;
}

std::optional<std::string> write_curve_file(const std::string& path, std::string_view text,
                                            const std::vector<FileIdentity>& protected_files) {
#ifdef _WIN32
    const std::optional<std::wstring> wide = wide_path(path);
    if (!wide) return std::error_code(EINVAL, std::generic_category()).message();
    // OPEN_ALWAYS keeps what is there; a reparse point (a symbolic link, a
    // junction) is opened itself rather than followed.
    HANDLE handle = CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error_words();
    std::optional<std::string> failure;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        failure = last_error_words();
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        failure = std::string(LINK_REFUSED);
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
               GetFileType(handle) != FILE_TYPE_DISK) {
        failure = std::string(NOT_REGULAR);
    } else if (is_protected(
                   FileIdentity{info.dwVolumeSerialNumber,
                                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
                   protected_files)) {
        failure = std::string(PROTECTED);
    } else {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
            failure = last_error_words();
        size_t done = 0;
        while (!failure && done < text.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(handle, text.data() + done, chunk, &written, nullptr) || written == 0)
                failure = last_error_words();
            done += written;
        }
    }
    if (!CloseHandle(handle) && !failure) failure = last_error_words();
    return failure;
#else
    // No O_TRUNC: nothing is emptied before it is known to be ours. Not
    // blocking, so a FIFO put there does not hold the scan up.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::string(LINK_REFUSED);
        // A FIFO without a reader, a socket: nothing a curve goes into.
        if (error == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::string(NOT_REGULAR);
        return errno_words(error);
    }
    std::optional<std::string> failure;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failure = errno_words(errno);
    } else if (!S_ISREG(st.st_mode)) {
        failure = std::string(NOT_REGULAR);
    } else if (is_protected(stat_identity(st), protected_files)) {
        failure = std::string(PROTECTED);
    } else if (::ftruncate(fd, 0) != 0) {
        failure = errno_words(errno);
    } else {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = errno_words(n < 0 ? errno : EIO);
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    if (::close(fd) != 0 && !failure) failure = errno_words(errno);
    return failure;
#endif
}

std::vector<std::string> write_curves(const std::string& folder,
                                      const std::vector<CurveFile>& files,
                                      const std::vector<FileIdentity>& protected_files) {
    const std::vector<CurveTarget> targets = plan_curve_paths(folder, files, protected_files);
    std::vector<std::string> failures;
    for (size_t i = 0; i < files.size(); ++i) {
        const CurveTarget& target = targets[i];
        if (!files[i].history || target.path.empty()) continue;
        // An earlier curve is open to this write, and to this write alone.
        std::vector<FileIdentity> closed = protected_files;
        if (target.earlier_curve) std::erase(closed, *target.earlier_curve);
        if (std::optional<std::string> failure =
                write_curve_file(target.path, curve_csv_text(*files[i].history), closed))
            failures.push_back(target.path + ": " + *failure);
    }
    return failures;
}

}  // namespace quellaro
