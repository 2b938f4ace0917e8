#include "base/paths.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

namespace quellaro {

namespace {

bool names_nothing(std::string_view path) {
    return path.empty() || path.find('\0') != std::string_view::npos;
}

bool is_separator(char c) {
    return PATH_SEPARATORS.find(c) != std::string_view::npos;
}

}  // namespace

fs::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return fs::path(std::string(utf8));
#endif
}

std::string utf8_from_path(const fs::path& path) {
#ifdef _WIN32
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
#else
    return path.native();
#endif
}

bool is_directory_path(std::string_view path) {
    if (names_nothing(path)) return false;
    std::error_code ec;
    return fs::is_directory(path_from_utf8(path), ec);
}

bool is_regular_file_path(std::string_view path) {
    if (names_nothing(path)) return false;
    std::error_code ec;
    return fs::is_regular_file(path_from_utf8(path), ec);
}

bool reading_is_refused(std::string_view path) {
    if (names_nothing(path)) return false;
#ifdef _WIN32
    std::wstring wide;
    try {
        wide = path_from_utf8(path).wstring();
    } catch (...) {
        return false;
    }
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
#else
    // Not blocking: a FIFO put there meanwhile holds nothing up.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
#endif
}

std::string_view last_component(std::string_view path) {
    const auto slash = path.find_last_of(PATH_SEPARATORS);
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (joined.empty() || !is_separator(joined.back())) joined += PATH_SEPARATORS.front();
    joined += name;
    return joined;
}

std::string path_for_ffmpeg(std::string_view path) {
#ifdef _WIN32
    const auto ascii_letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    const bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
    const bool drive = path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':';
    if (rooted || drive) return std::string(path);
#else
    if (!path.empty() && path[0] == '/') return std::string(path);
#endif
    return "./" + std::string(path);
}

}  // namespace quellaro
