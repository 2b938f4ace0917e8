#include "base/file_identity.hpp"

#include <string>

#include "base/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quellaro {

#ifdef _WIN32

namespace {

std::optional<FileIdentity> identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> handle_identity(void* handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return identity_of(handle);  // HANDLE is void*
}

std::optional<FileIdentity> file_identity(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::wstring wide;
    try {
        wide = path_from_utf8(path).wstring();
    } catch (...) {
        return std::nullopt;
    }
    // No access asked for, so a file another program holds open still
    // answers; backup semantics let a folder answer too.
    HANDLE handle =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<FileIdentity> identity = identity_of(handle);
    CloseHandle(handle);
    return identity;
}

std::optional<FileIdentity> standard_output_identity() {
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        GetFileType(handle) != FILE_TYPE_DISK)
        return std::nullopt;
    return identity_of(handle);
}

#else

FileIdentity stat_identity(const struct stat& st) {
    FileIdentity identity;
    identity.volume = st.st_dev;
    identity.index = st.st_ino;
    return identity;
}

std::optional<FileIdentity> file_identity(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    struct stat st;
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    return stat_identity(st);
}

std::optional<FileIdentity> descriptor_identity(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return stat_identity(st);
}

std::optional<FileIdentity> standard_output_identity() {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stat_identity(st);
}

#endif

}  // namespace quellaro
