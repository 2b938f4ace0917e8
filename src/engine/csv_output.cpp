#include "engine/csv_output.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "base/system_message.hpp"
#include "engine/csv.hpp"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quellaro {
namespace {

std::string describe(int error) {
    // A failure that left errno unset still needs words for the status bar.
    return std::error_code(error != 0 ? error : EIO, std::generic_category()).message();
}

std::string input_refusal(const std::string& input) {
    return "the CSV would overwrite an input file: " + input;
}

// A chain of symbolic links longer than this is a loop, as the system counts.
constexpr int MOST_LINKS = 40;

// The longest file name, in bytes (Linux) or UTF-16 units (Windows, where a
// UTF-8 name never has fewer bytes than units).
constexpr size_t MOST_NAME_BYTES = 255;

// ".NAME.quellaro-XXXXXX": hidden on Unix, plainly ours, and beside NAME so
// the rename stays in one folder. A long NAME is cut (at a character) so the
// temporary name still fits.
std::string temporary_name(std::string_view name) {
    static constexpr std::string_view LETTERS =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr std::string_view MARK = ".quellaro-";
    constexpr size_t RANDOM_LETTERS = 6;
    const size_t room = MOST_NAME_BYTES - 1 - MARK.size() - RANDOM_LETTERS;
    size_t keep = name.size();
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string temp = ".";
    temp.append(name.substr(0, keep));
    temp += MARK;
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, LETTERS.size() - 1);
    for (size_t i = 0; i < RANDOM_LETTERS; ++i) temp += LETTERS[pick(random)];
    return temp;
}

// How many names a new temporary file tries before giving up.
constexpr int TEMPORARY_TRIES = 100;

#ifdef _WIN32

// The system's own words for an error code, without the full stop, as the
// status bar's "Export failed: ..." reads.
std::string system_message(DWORD code) {
    std::string text = windows_system_message(code);
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Why a replacement failed; a file another program has open is the common
// case on Windows, and worth saying in plain words.
std::string replace_failure(DWORD code) {
    switch (code) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
        case ERROR_UNABLE_TO_REMOVE_REPLACED:
            return "another program is using the file; it was left as it was";
        default:
            return system_message(code);
    }
}

std::optional<std::string> write_file(std::FILE* file, const std::string& text) {
    int failure = 0;
    bool failed = false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        failed = true;
        failure = errno;
    } else if (errno = 0; std::fflush(file) != 0) {
        // Buffered bytes meet the disk only here; a full disk shows up now.
        failed = true;
        failure = errno;
    }
    errno = 0;
    if (std::fclose(file) != 0 && !failed) {
        failed = true;
        failure = errno;
    }
    if (failed) return describe(failure);
    return std::nullopt;
}

#else

// A FIFO that nobody has open for reading.
constexpr std::string_view NO_READER = "no program is reading the FIFO";

// The window grows a pipe so that the whole text fits, but no further than
// an unprivileged user may (Linux's default pipe-max-size).
constexpr size_t MOST_PIPE_BYTES = size_t{1} << 20;

// Slack for a page that the bytes already in the pipe leave partly unused.
constexpr size_t PIPE_SLACK = 4096;

// The folder is only held, never read: O_PATH where there is one, so a
// folder that may be entered but not listed still works.
#ifdef O_PATH
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Why opening path failed; ENXIO on a FIFO means it has no reader.
std::string open_failure(const std::string& path, int error) {
    struct stat st;
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        return std::string(NO_READER);
    return describe(error);
}

bool set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A pipe must hold the whole text before a writer that does not wait
// begins: what goes in part way would reach the reader as a cut file.
std::optional<std::string> make_room(int fd, size_t size) {
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ) && defined(FIONREAD)
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity < 0) return std::nullopt;  // no pipe: a device takes what it takes
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    const size_t need = static_cast<size_t>(queued) + size + PIPE_SLACK;
    if (need <= static_cast<size_t>(capacity)) return std::nullopt;
    if (need <= MOST_PIPE_BYTES &&
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(need)) >= static_cast<int>(need))
        return std::nullopt;
    return "the pipe cannot hold the whole file (" + std::to_string(size) +
           " bytes) at once; nothing was written";
#else
    (void)fd;
    (void)size;
    return std::nullopt;
#endif
}

std::optional<std::string> write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return describe(n < 0 ? errno : EIO);
    }
    return std::nullopt;
}

// The folder and last component of a path, as the system reads them.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A path under /proc or /dev/fd names a file some process holds open (as
// /dev/stdout does), not an entry of a folder: that file is written in
// place, as the shell that opened it expects.
bool names_an_open_file(std::string_view path) {
    return path.starts_with("/proc/") || path.starts_with("/dev/fd/");
}

// The target of a symbolic link, or nothing (errno set).
std::optional<std::string> read_link(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The replacement is a new file: it takes the old one's owner where the
// system lets it (root may; others keep at least the group where they are in
// it), and its permission bits.
std::optional<std::string> carry_over(int fd, const struct stat& old) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // Owned by whoever writes it, as a file written anew would be.
        }
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return describe(errno);
    return std::nullopt;
}

#endif

}  // namespace

CsvOutput::CsvOutput(std::string path, WriteMode mode, std::vector<InputFile> inputs)
    : path_(std::move(path)), mode_(mode), inputs_(std::move(inputs)) {
    try {
        failure_ = open_target();
    } catch (const std::system_error& e) {
        failure_ = e.code().message();
    }
}

CsvOutput::~CsvOutput() {
    discard();
#ifdef _WIN32
    if (held_) std::fclose(held_);
#else
    if (held_ >= 0) ::close(held_);
    if (folder_ >= 0) ::close(folder_);
#endif
}

std::vector<FileIdentity> CsvOutput::identities() const {
    std::vector<FileIdentity> files;
    if (target_identity_) files.push_back(*target_identity_);
    if (temp_identity_) files.push_back(*temp_identity_);
    return files;
}

std::optional<std::string> CsvOutput::refuse_if_input(const std::optional<FileIdentity>& identity) {
    if (!identity) return std::nullopt;
    for (const InputFile& input : inputs_) {
        if (input.identity == *identity) {
            refused_input_ = true;
            return input_refusal(input.path);
        }
    }
    return std::nullopt;
}

std::optional<std::string> CsvOutput::write(const std::vector<ResultRecord>& records) {
    if (failure_) return failure_;
    // The whole text first: nothing on disk is touched until it is ready.
    return write_text(csv_text(records));
}

std::optional<std::string> CsvOutput::write_text(const std::string& text) {
    if (failure_) return failure_;
    failure_ = "written already";
    return replaces_ ? replace_target(text) : write_special(text);
}

#ifdef _WIN32

std::optional<std::string> CsvOutput::open_target() {
    namespace fs = std::filesystem;
    // The C runtime's narrow names use the ANSI code page; the path is UTF-8.
    const fs::path path = path_from_utf8(path_);
    std::error_code ec;
    if (is_directory_path(path_)) return describe(EISDIR);
    if (fs::exists(path, ec) && !is_regular_file_path(path_)) return open_special();
    // A link is followed to its target once, here: that file is the one
    // replaced, and the link stays a link.
    fs::path target = path;
    for (int hops = 0; fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
        if (hops >= MOST_LINKS) return describe(ELOOP);
        const fs::path link = fs::read_symlink(target, ec);
        if (ec) return ec.message();
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    target_path_ = utf8_from_path(target);
    const fs::path name = target.filename();
    if (name.empty()) return describe(EISDIR);
    if (fs::exists(target, ec)) {
        if (fs::is_directory(target, ec)) return describe(EISDIR);
        target_identity_ = file_identity(target_path_);
        if (std::optional<std::string> refusal = refuse_if_input(target_identity_)) return refusal;
        // Tried for writing without truncating: a file that may not be
        // written (read-only, or held by another program) fails now.
        errno = 0;
        std::FILE* file = _wfopen(target.c_str(), L"ab");
        if (!file) return describe(errno);
        std::fclose(file);
    }
    for (int attempt = 0;; ++attempt) {
        const fs::path temp =
            target.parent_path() / path_from_utf8(temporary_name(utf8_from_path(name)));
        // Shared for deletion, so an interruption can remove it while open.
        HANDLE handle =
            CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            temp_ = handle;
            temp_path_ = utf8_from_path(temp);
            break;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS || attempt >= TEMPORARY_TRIES) return system_message(code);
    }
    temp_identity_ = handle_identity(temp_);
    replaces_ = true;
    return std::nullopt;
}

std::optional<std::string> CsvOutput::open_special() {
    errno = 0;
    held_ = _wfopen(path_from_utf8(path_).c_str(), L"wb");
    return held_ ? std::nullopt : std::optional<std::string>(describe(errno));
}

std::optional<std::string> CsvOutput::write_special(const std::string& text) {
    std::FILE* file = held_;
    held_ = nullptr;
    return write_file(file, text);
}

std::optional<std::string> CsvOutput::replace_target(const std::string& text) {
    HANDLE handle = temp_;  // HANDLE is void*
    std::optional<std::string> failure;
    size_t done = 0;
    while (!failure && done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, text.data() + done, chunk, &written, nullptr) || written == 0)
            failure = system_message(GetLastError());
        done += written;
    }
    if (!failure && !FlushFileBuffers(handle)) failure = system_message(GetLastError());
    CloseHandle(handle);
    temp_ = nullptr;
    const std::wstring temp = path_from_utf8(temp_path_).wstring();
    const std::wstring target = path_from_utf8(target_path_).wstring();
    if (!failure) {
        // What the name holds now, however it came there.
        const std::optional<FileIdentity> now = file_identity(target_path_);
        failure = refuse_if_input(now);
        if (!failure) {
            // ReplaceFileW keeps the old file's attributes and permissions;
            // a name with no file yet (or no more) takes a plain move.
            bool moved = false;
            DWORD code = ERROR_FILE_NOT_FOUND;
            if (now) {
                moved = ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
                if (!moved) code = GetLastError();
            }
            if (!moved &&
                (code == ERROR_FILE_NOT_FOUND || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)) {
                moved = MoveFileExW(temp.c_str(), target.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
                if (!moved) code = GetLastError();
            }
            if (!moved) failure = replace_failure(code);
        }
    }
    if (failure) DeleteFileW(temp.c_str());
    temp_path_.clear();
    return failure;
}

void CsvOutput::discard() {
    if (temp_) {
        CloseHandle(temp_);
        temp_ = nullptr;
    }
    if (!temp_path_.empty()) DeleteFileW(path_from_utf8(temp_path_).c_str());
    temp_path_.clear();
}

#else

std::optional<std::string> CsvOutput::open_target() {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return describe(EISDIR);
        if (!S_ISREG(st.st_mode)) return open_special();
    } else if (errno != ENOENT) {
        return describe(errno);
    }
    // A link is followed to its target once, here: that file is the one
    // replaced, and the link stays a link. A dangling link names the file
    // the CSV creates.
    if (path_.empty()) return describe(ENOENT);
    std::string target = path_;
    for (int hops = 0;; ++hops) {
        if (names_an_open_file(target)) return open_special();
        struct stat link;
        if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        if (hops >= MOST_LINKS) return describe(ELOOP);
        const std::optional<std::string> next = read_link(target);
        if (!next) return describe(errno);
        target = next->starts_with('/') ? *next : split_path(target).first + "/" + *next;
    }
    auto [folder, name] = split_path(target);
    if (name.empty() || name == "." || name == "..") return describe(EISDIR);
    folder_ = ::open(folder.c_str(), FOLDER_FLAGS);
    if (folder_ < 0) return describe(errno);
    target_name_ = std::move(name);
    if (::fstatat(folder_, target_name_.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) return describe(EISDIR);
        target_identity_ = stat_identity(st);
        if (std::optional<std::string> refusal = refuse_if_input(target_identity_)) return refusal;
        // Tried for writing without truncating: a file that may not be
        // written fails now, as writing it in place would have.
        held_ =
            ::openat(folder_, target_name_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (held_ < 0) return open_failure(target, errno);
    } else if (errno != ENOENT) {
        return describe(errno);
    }
    for (int attempt = 0;; ++attempt) {
        temp_name_ = temporary_name(target_name_);
        // Created anew (O_EXCL): never a file that was there, so never an
        // input; the mode a new file gets, until the old one's replaces it.
        temp_ =
            ::openat(folder_, temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temp_ >= 0) break;
        const int error = errno;
        temp_name_.clear();
        if (held_ >= 0 && (error == EACCES || error == EPERM)) {
            // A file the user may write in a folder where they may not make
            // one: written in place, since no temporary file can go beside it.
            // What was opened is checked, not what the name names.
            target_identity_ = descriptor_identity(held_);
            if (std::optional<std::string> refusal = refuse_if_input(target_identity_))
                return refusal;
            return set_blocking(held_) ? std::nullopt : std::optional(describe(errno));
        }
        if (error != EEXIST || attempt >= TEMPORARY_TRIES) return describe(error);
    }
    if (held_ >= 0) {
        // Only tried: the CSV goes through the temporary file.
        ::close(held_);
        held_ = -1;
    }
    temp_identity_ = descriptor_identity(temp_);
    replaces_ = true;
    return std::nullopt;
}

std::optional<std::string> CsvOutput::open_special() {
    // Opened without waiting: a FIFO nobody reads fails now instead of
    // waiting for a reader, in either mode.
    held_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (held_ < 0) return open_failure(path_, errno);
    struct stat st;
    if (::fstat(held_, &st) != 0) return describe(errno);
    if (S_ISREG(st.st_mode)) {
        // What was opened is what gets written: its identity, not a name's.
        target_identity_ = stat_identity(st);
        if (std::optional<std::string> refusal = refuse_if_input(target_identity_)) return refusal;
    }
    if ((S_ISREG(st.st_mode) || mode_ == WriteMode::wait) && !set_blocking(held_))
        return describe(errno);
    return std::nullopt;
}

std::optional<std::string> CsvOutput::write_special(const std::string& text) {
    const int fd = held_;
    held_ = -1;
    std::optional<std::string> failure;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        failure = describe(errno);
    else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)
        failure = describe(errno);
    else if (mode_ == WriteMode::never_wait)
        failure = make_room(fd, text.size());
    if (!failure) failure = write_all(fd, text);
    if (::close(fd) != 0 && !failure && errno != EINTR) failure = describe(errno);
    return failure;
}

std::optional<std::string> CsvOutput::replace_target(const std::string& text) {
    std::optional<std::string> failure = write_all(temp_, text);
    // On the disk before it takes the name, so a crash leaves the old file
    // or the new one, never an empty one.
    if (!failure && ::fsync(temp_) != 0) failure = describe(errno);
    struct stat old;
    if (!failure && ::fstatat(folder_, target_name_.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode))
        failure = carry_over(temp_, old);
    if (::close(temp_) != 0 && !failure && errno != EINTR) failure = describe(errno);
    temp_ = -1;
    if (!failure) {
        // What the name holds now, however it came there (a link swapped in
        // during the measuring): never an input.
        struct stat now;
        if (::fstatat(folder_, target_name_.c_str(), &now, 0) == 0) {
            if (S_ISDIR(now.st_mode))
                failure = describe(EISDIR);
            else
                failure = refuse_if_input(stat_identity(now));
        } else if (errno != ENOENT) {
            failure = describe(errno);
        }
    }
    if (!failure && ::renameat(folder_, temp_name_.c_str(), folder_, target_name_.c_str()) != 0)
        failure = describe(errno);
    if (failure) ::unlinkat(folder_, temp_name_.c_str(), 0);
    temp_name_.clear();
    return failure;
}

void CsvOutput::discard() {
    if (temp_ >= 0) {
        ::close(temp_);
        temp_ = -1;
    }
    if (!temp_name_.empty() && folder_ >= 0) ::unlinkat(folder_, temp_name_.c_str(), 0);
    temp_name_.clear();
}

#endif

std::optional<std::string> write_csv(const std::string& path,
                                     const std::vector<ResultRecord>& records, WriteMode mode) {
    CsvOutput output(path, mode);
    return output.write(records);
}

std::optional<std::string> write_csv_text(const std::string& path, const std::string& text,
                                          WriteMode mode) {
    CsvOutput output(path, mode);
    return output.write_text(text);
}

}  // namespace quellaro
