#include "engine/csv.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "base/paths.hpp"
#include "engine/text_rules.hpp"

#ifndef _WIN32
#include <fcntl.h>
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

std::FILE* create_file(const std::string& path) {
#ifdef _WIN32
    // The C runtime's narrow names use the ANSI code page; the path is UTF-8.
    return _wfopen(path_from_utf8(path).c_str(), L"wb");
#else
    // The export runs on the UI thread, and opening a FIFO for writing waits
    // for a reader: opened without waiting, a FIFO nobody reads fails at once
    // (ENXIO). A regular file then writes as usual; anything else stays
    // non-blocking, so a target that cannot take the bytes at once fails
    // instead of freezing the window.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 ||
        (S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
#endif
}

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

std::optional<std::string> write_csv(const std::string& path,
                                     const std::vector<ResultRecord>& records) {
    // The whole text first: nothing on disk is touched until it is ready.
    const std::string text = csv_text(records);

    std::FILE* file = nullptr;
    try {
        errno = 0;
        file = create_file(path);
    } catch (const std::system_error& e) {
        return e.code().message();
    }
    if (!file) return describe(errno);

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
