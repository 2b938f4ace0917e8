#include "engine/csv.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "engine/text_rules.hpp"

#ifdef _WIN32
#include <filesystem>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quellaro {
namespace {

// Minimal quoting: only a separator, a quote or a line break forces quotes,
// and a line break inside is kept byte for byte.
void append_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_value(std::string& out, const std::optional<double>& value) {
    if (value) out += csv_number(*value);
}

// Zero-padded decimal, without any locale in the way.
void append_padded(std::string& out, long value, int width) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
    if (value < 0) out += '-';
    for (int n = static_cast<int>(end - digits); n < width; ++n) out += '0';
    out.append(digits, end);
}

std::string describe(int error) {
    // A failure that left errno unset still needs words for the status bar.
    return std::error_code(error != 0 ? error : EIO, std::generic_category()).message();
}

#ifdef _WIN32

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

// Writes the text and closes fd.
std::optional<std::string> write_fd(int fd, const std::string& text, WriteMode mode) {
    std::optional<std::string> failure;
    if (mode == WriteMode::never_wait) failure = make_room(fd, text.size());
    size_t done = 0;
    while (!failure && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            failure = describe(n < 0 ? errno : EIO);
    }
    if (::close(fd) != 0 && !failure && errno != EINTR) failure = describe(errno);
    return failure;
}

#endif

}  // namespace

std::string csv_number(double value) {
    return one_decimal(value);
}

std::string csv_text(const std::vector<ResultRecord>& records) {
    std::string out =
        "\xEF\xBB\xBF"
        "File Name,File Path,LUFS,TP,LRA,Error\r\n";
    for (const ResultRecord& r : records) {
        append_field(out, r.filename);
        out += ',';
        append_field(out, r.filepath);
        out += ',';
        append_value(out, r.values.integrated_lufs);
        out += ',';
        append_value(out, r.values.true_peak);
        out += ',';
        append_value(out, r.values.lra);
        out += ',';
        if (r.error) append_field(out, *r.error);
        out += "\r\n";
    }
    return out;
}

CsvOutput::CsvOutput(std::string path, WriteMode mode) : path_(std::move(path)), mode_(mode) {
    try {
        failure_ = open_target();
    } catch (const std::system_error& e) {
        failure_ = e.code().message();
    }
}

CsvOutput::~CsvOutput() {
#ifdef _WIN32
    if (held_) std::fclose(held_);
#else
    if (held_ >= 0) ::close(held_);
#endif
}

#ifdef _WIN32

std::optional<std::string> CsvOutput::open_target() {
    // The C runtime's narrow names use the ANSI code page; the path is UTF-8.
    const std::filesystem::path path = path_from_utf8(path_);
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    if (is_directory_path(path_)) return describe(EISDIR);
    errno = 0;
    if (existed && !is_regular_file_path(path_)) {
        held_ = _wfopen(path.c_str(), L"wb");
        return held_ ? std::nullopt : std::optional<std::string>(describe(errno));
    }
    std::FILE* file = _wfopen(path.c_str(), L"ab");
    if (!file) return describe(errno);
    std::fclose(file);
    if (!existed) std::filesystem::remove(path, ec);
    return std::nullopt;
}

std::optional<std::string> CsvOutput::write(const std::vector<ResultRecord>& records) {
    if (failure_) return failure_;
    failure_ = "written already";
    // The whole text first: nothing on disk is touched until it is ready.
    const std::string text = csv_text(records);
    std::FILE* file = held_;
    held_ = nullptr;
    if (!file) {
        try {
            errno = 0;
            file = _wfopen(path_from_utf8(path_).c_str(), L"wb");
        } catch (const std::system_error& e) {
            return e.code().message();
        }
        if (!file) return describe(errno);
    }
    return write_file(file, text);
}

#else

std::optional<std::string> CsvOutput::open_target() {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) return describe(errno);
        // A new name: made and removed again, so a folder that cannot take
        // it is found now. O_EXCL, so only a file of our own is removed.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno == EEXIST ? std::nullopt : std::optional(describe(errno));
        ::close(fd);
        ::unlink(path_.c_str());
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) return describe(EISDIR);
    // Opened without waiting: a FIFO nobody reads fails now instead of
    // waiting for a reader, in either mode.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return open_failure(path_, errno);
    if (S_ISREG(st.st_mode)) {
        // Tried without truncating: the content stays until write().
        ::close(fd);
        return std::nullopt;
    }
    held_ = fd;
    if (mode_ == WriteMode::wait && !set_blocking(fd)) return describe(errno);
    return std::nullopt;
}

std::optional<std::string> CsvOutput::write(const std::vector<ResultRecord>& records) {
    if (failure_) return failure_;
    failure_ = "written already";
    // The whole text first: nothing on disk is touched until it is ready.
    const std::string text = csv_text(records);
    int fd = held_;
    held_ = -1;
    if (fd < 0) {
        // Opened without waiting, should the name have become a FIFO since.
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0) return open_failure(path_, errno);
        struct stat st;
        if (::fstat(fd, &st) != 0 ||
            ((S_ISREG(st.st_mode) || mode_ == WriteMode::wait) && !set_blocking(fd))) {
            const int error = errno;
            ::close(fd);
            return describe(error);
        }
    }
    return write_fd(fd, text, mode_);
}

#endif

std::optional<std::string> write_csv(const std::string& path,
                                     const std::vector<ResultRecord>& records, WriteMode mode) {
    CsvOutput output(path, mode);
    return output.write(records);
}

std::string default_export_name(const std::tm& local) {
    std::string name = "audio_analysis_";
    append_padded(name, local.tm_year + 1900L, 4);
    append_padded(name, local.tm_mon + 1L, 2);
    append_padded(name, local.tm_mday, 2);
    name += '_';
    append_padded(name, local.tm_hour, 2);
    append_padded(name, local.tm_min, 2);
    append_padded(name, local.tm_sec, 2);
    name += ".csv";
    return name;
}

std::tm local_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

}  // namespace quellaro
