#include "measure/corrected_copy.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <random>
#endif

#include "base/paths.hpp"
#include "measure/measurement.hpp"
#include "measure/tracks.hpp"

namespace quellaro {

namespace {

// Lines end in "\n", "\r" (ffmpeg's progress) or "\r\n" (ffmpeg on
// Windows): a blank line would end the stream mapping early.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(0, end));
        size_t next = end < text.size() ? end + 1 : end;
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') next = end + 2;
        text.remove_prefix(next);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// "a (b, c), d" -> "a (b, c)", "d": commas inside brackets belong to their
// field.
std::vector<std::string_view> top_level_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
        if (c == ',' && depth == 0) {
            fields.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    fields.push_back(trim(text.substr(start)));
    return fields;
}

std::string_view first_word(std::string_view s) {
    return s.substr(0, s.find_first_of(" ("));
}

long leading_number(std::string_view s) {
    long value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value);
    return value;
}

bool ends_with_unit(std::string_view field, std::string_view unit, long& value) {
    const size_t at = field.find(unit);
    if (at == std::string_view::npos || at == 0) return false;
    value = leading_number(field);
    return value > 0;
}

// "Audio: flac, 48000 Hz, stereo, s32 (24 bit), 128 kb/s (default)".
std::optional<AudioStreamFormat> read_audio_fields(std::string_view description) {
    const std::vector<std::string_view> fields = top_level_fields(description);
    if (fields.size() < 3) return std::nullopt;
    AudioStreamFormat format;
    format.codec = std::string(first_word(fields[0]));
    size_t i = 1;
    for (; i < fields.size(); ++i)
        if (ends_with_unit(fields[i], " Hz", format.rate)) break;
    if (format.codec.empty() || format.rate == 0) return std::nullopt;
    if (i + 1 < fields.size()) format.layout = std::string(fields[i + 1]);
    if (i + 2 < fields.size()) {
        const std::string_view fmt = fields[i + 2];
        format.sample_format = std::string(first_word(fmt));
        if (const size_t bits = fmt.find(" bit)"); bits != std::string_view::npos) {
            const size_t open = fmt.rfind('(', bits);
            if (open != std::string_view::npos)
                format.bits = static_cast<int>(leading_number(fmt.substr(open + 1)));
        }
    }
    for (size_t k = i + 3; k < fields.size(); ++k) {
        long kbps = 0;
        if (ends_with_unit(fields[k], " kb/s", kbps)) format.bit_rate = kbps * 1000;
    }
    return format;
}

}  // namespace

std::optional<std::vector<AudioStreamFormat>> read_stream_formats(std::string_view text, int output,
                                                                  const std::string& name) {
    const std::string header = "Output #" + std::to_string(output) + ", null, to '" + name + "':";
    const std::string stream = "Stream #" + std::to_string(output) + ":";
    const std::string maps_to = " -> #" + std::to_string(output) + ":";
    enum class At { before, section, mapping } at = At::before;
    std::vector<AudioStreamFormat> formats;
    for (std::string_view line : lines_of(text)) {
        if (at == At::before) {
            if (line == header) at = At::section;
            continue;
        }
        const std::string_view body = trim(line);
        if (at == At::section) {
            if (body == "Stream mapping:") {
                at = At::mapping;
                continue;
            }
            if (!body.starts_with(stream)) continue;
            const size_t audio = body.find(": Audio: ");
            if (audio == std::string_view::npos) continue;
            std::optional<AudioStreamFormat> format = read_audio_fields(body.substr(audio + 9));
            if (!format) return std::nullopt;
            formats.push_back(std::move(*format));
            continue;
        }
        // "Stream #0:3 -> #0:1 (copy)": output stream 1 is input stream 3.
        if (!body.starts_with("Stream #0:")) break;
        const size_t arrow = body.find(maps_to);
        if (arrow == std::string_view::npos) continue;
        const long in = leading_number(body.substr(10));
        const long out = leading_number(body.substr(arrow + maps_to.size()));
        if (out >= 0 && static_cast<size_t>(out) < formats.size())
            formats[static_cast<size_t>(out)].input_stream = static_cast<int>(in);
    }
    if (at != At::mapping) return std::nullopt;
    for (const AudioStreamFormat& f : formats)
        if (f.input_stream < 0) return std::nullopt;
    return formats;
}

bool is_lossy_codec(std::string_view codec) {
    if (codec.starts_with("pcm_")) return false;
    for (std::string_view lossless : {"flac", "alac", "wavpack", "tta", "ape", "truehd", "mlp"})
        if (codec == lossless) return false;
    return true;
}

namespace {

// Temporary copies not yet given their name or removed.
std::mutex unfinished_mutex;
std::set<std::string>& unfinished() {
    static std::set<std::string> paths;
    return paths;
}

void forget_unfinished(const std::string& path) {
    std::lock_guard lock(unfinished_mutex);
    unfinished().erase(path);
}

std::string extension_of(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot));
}

// A new empty file in `folder` that no one else has, hidden and with the
// copy's extension (which tells ffmpeg the container); its path, or the
// failure in words.
std::optional<std::string> make_temporary(const std::string& folder, const std::string& name,
                                          const std::string& input, std::string& failure) {
    const std::string extension = extension_of(name);
#ifndef _WIN32
    std::string path = join_path(folder, ".quellaro-copy-XXXXXX" + extension);
    std::lock_guard lock(unfinished_mutex);
    const int fd = ::mkostemps(path.data(), static_cast<int>(extension.size()), O_CLOEXEC);
    if (fd < 0) {
        failure = std::strerror(errno);
        return std::nullopt;
    }
    // The copy takes the original's permissions, not the private ones of a
    // temporary file.
    struct stat original;
    if (::stat(input.c_str(), &original) == 0) ::fchmod(fd, original.st_mode & 07777);
    ::close(fd);
    unfinished().insert(path);
    return path;
#else
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            join_path(folder, ".quellaro-copy-" + std::to_string(random() % 1000000) + extension);
        std::error_code ec;
        if (std::filesystem::exists(path_from_utf8(path), ec)) continue;
        std::FILE* file = _wfopen(path_from_utf8(path).c_str(), L"wbx");
        if (!file) continue;
        std::fclose(file);
        std::lock_guard lock(unfinished_mutex);
        unfinished().insert(path);
        return path;
    }
    (void)input;
    failure = "no temporary name could be made";
    return std::nullopt;
#endif
}

std::string decibels(double value) {
    char buffer[32];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    return std::string(buffer, ec == std::errc() ? end : buffer) + "dB";
}

bool is_integer_format(std::string_view format) {
    return format.starts_with("s16") || format.starts_with("s32") || format.starts_with("u8") ||
           format.starts_with("s64");
}

// The gain in double precision, the limiter (at four times the rate, so
// that the level between samples is held too, as the meter's true peak
// reads it), and back to the track's sample format, with TPDF dither when
// that is integer: at the track's own bit depth (a 24-bit track in 32-bit
// words takes dither 256 times the 32-bit step).
std::string filter_chain(const TrackChange& change, const AudioStreamFormat& format) {
    std::string chain = "volume=" + decibels(change.gain_db) + ":precision=double";
    if (change.limit_dbtp) {
        const std::string rate = std::to_string(format.rate);
        chain += ",aresample=" + std::to_string(format.rate * 4) +
                 ",alimiter=limit=" + decibels(*change.limit_dbtp) +
                 ":level=false:latency=true,aresample=" + rate;
    }
    if (is_integer_format(format.sample_format)) {
        std::string base = format.sample_format;
        chain += ",aresample=osf=" + base + ":dither_method=triangular";
        if (base.starts_with("s32") && format.bits > 0 && format.bits < 32)
            chain += ":dither_scale=" + std::to_string(1L << (32 - format.bits));
    }
    return chain;
}

// ffmpeg's name lookup finds its own Opus and Vorbis encoders first, which
// it holds experimental; the libraries' are the ones meant.
std::string encoder_for(const std::string& codec) {
    if (codec == "opus") return "libopus";
    if (codec == "vorbis") return "libvorbis";
    return codec;
}

// Stale once the level changes; an empty value removes the tag.
constexpr const char* STALE_TAGS[] = {"REPLAYGAIN_TRACK_GAIN",
                                      "REPLAYGAIN_TRACK_PEAK",
                                      "REPLAYGAIN_ALBUM_GAIN",
                                      "REPLAYGAIN_ALBUM_PEAK",
                                      "REPLAYGAIN_REFERENCE_LOUDNESS",
                                      "R128_TRACK_GAIN",
                                      "R128_ALBUM_GAIN",
                                      "iTunNORM"};

// The bytes ffmpeg's copy of one stream took, and the time it reached: a
// bit rate for a track whose header tells none. The closing lines come
// after everything the input's header held.
long measured_bit_rate(const std::string& ffmpeg, const std::string& input, int stream,
                       process::StopSignal* stop) {
    const std::vector<std::string> argv = {ffmpeg,
                                           "-nostdin",
                                           "-v",
                                           "verbose",
                                           "-i",
                                           input,
                                           "-map",
                                           "0:" + std::to_string(stream),
                                           "-map_metadata",
                                           "-1",
                                           "-c",
                                           "copy",
                                           "-f",
                                           "null",
                                           "-"};
    process::RunOptions options;
    options.stop = stop;
    const process::Outcome outcome = process::run(argv, options);
    const auto* finished = std::get_if<process::Finished>(&outcome);
    if (!finished || finished->exit_status != 0) return 0;
    const std::string_view err = finished->err;
    const size_t muxed = err.rfind("packets muxed (");
    const size_t time = err.rfind(" time=");
    if (muxed == std::string_view::npos || time == std::string_view::npos) return 0;
    const long bytes = leading_number(err.substr(muxed + 15));
    const std::string_view clock = err.substr(time + 6);
    long h = 0, m = 0;
    double s = 0;
    if (std::sscanf(std::string(clock.substr(0, 16)).c_str(), "%ld:%ld:%lf", &h, &m, &s) != 3)
        return 0;
    const double seconds = static_cast<double>(h * 3600 + m * 60) + s;
    if (seconds <= 0 || bytes <= 0) return 0;
    return std::lround(static_cast<double>(bytes) * 8 / seconds);
}

std::string last_line(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!trim(*it).empty()) return std::string(trim(*it).substr(0, 300));
    return {};
}

// Whether a WAV file (RIFF, RF64 or BW64) holds a broadcast-extension
// chunk: ffmpeg would otherwise write one, with its default fields, into a
// copy of a file that had none.
bool has_bext_chunk(const std::string& path) {
    std::FILE* file = nullptr;
#ifdef _WIN32
    file = _wfopen(path_from_utf8(path).c_str(), L"rb");
#else
    file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) return false;
    unsigned char head[12];
    bool found = false;
    if (std::fread(head, 1, 12, file) == 12 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        unsigned char chunk[8];
        for (int n = 0; n < 64 && std::fread(chunk, 1, 8, file) == 8; ++n) {
            if (std::memcmp(chunk, "bext", 4) == 0) {
                found = true;
                break;
            }
            const unsigned long size = static_cast<unsigned long>(chunk[4]) |
                                       (static_cast<unsigned long>(chunk[5]) << 8) |
                                       (static_cast<unsigned long>(chunk[6]) << 16) |
                                       (static_cast<unsigned long>(chunk[7]) << 24);
            // The audio's chunk comes after the header's chunks.
            if (std::memcmp(chunk, "data", 4) == 0) break;
            if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) break;
        }
    }
    std::fclose(file);
    return found;
}

}  // namespace

void discard_copy(const std::string& temporary) {
    if (temporary.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_from_utf8(temporary), ec);
    forget_unfinished(temporary);
}

void discard_unfinished_copies() noexcept {
    // The program is ending: whoever holds the lock will never finish.
    if (!unfinished_mutex.try_lock()) return;
    for (const std::string& path : unfinished()) {
#ifndef _WIN32
        ::unlink(path.c_str());
#else
        std::error_code ec;
        std::filesystem::remove(path_from_utf8(path), ec);
#endif
    }
    unfinished().clear();
    unfinished_mutex.unlock();
}

WrittenCopy write_corrected_copy(const CopyRequest& request) {
    WrittenCopy written;
    const std::string ffmpeg = get_ffmpeg_path();
    const std::string input = path_for_ffmpeg(request.input);

    // The tracks' formats, from the header alone.
    const std::string name = listing_name();
    std::vector<std::string> probe = {ffmpeg, "-nostdin"};
    for (std::string& arg : probe_arguments(input, name)) probe.push_back(std::move(arg));
    process::RunOptions probe_options;
    probe_options.stop = request.stop;
    const process::Outcome probed = process::run(probe, probe_options);
    if (std::holds_alternative<process::Stopped>(probed)) {
        written.failure = std::string(TEXT_STOPPED);
        return written;
    }
    const auto* header = std::get_if<process::Finished>(&probed);
    std::optional<std::vector<AudioStreamFormat>> formats;
    if (header && header->exit_status == 0) formats = read_stream_formats(header->err, 0, name);
    if (!formats || formats->size() != request.tracks.size()) {
        written.failure = "ffmpeg did not list the file's audio tracks as when it was measured";
        return written;
    }
    written.formats = *formats;

    std::vector<std::string> argv = {ffmpeg, "-nostdin", "-hide_banner", "-v", "error", "-y", "-i",
                                     input, "-map", "0", "-map_metadata", "0", "-map_chapters", "0",
                                     "-c", "copy",
                                     // Every stream keeps its own times: a re-encoded
                                     // track's encoder delay (AAC's 1024 samples) lies
                                     // before zero instead of moving the other streams
                                     // later.
                                     "-copyts", "-avoid_negative_ts", "disabled"};
    for (size_t k = 0; k < request.tracks.size(); ++k) {
        if (!request.tracks[k]) continue;
        AudioStreamFormat& format = (*formats)[k];
        // With every stream mapped in order, output stream N is input stream N.
        const std::string n = std::to_string(format.input_stream);
        long bit_rate = format.bit_rate;
        if (bit_rate == 0 && is_lossy_codec(format.codec))
            bit_rate = measured_bit_rate(ffmpeg, input, format.input_stream, request.stop);
        for (std::string arg : {"-filter:" + n, filter_chain(*request.tracks[k], format), "-c:" + n,
                                encoder_for(format.codec), "-ar:" + n, std::to_string(format.rate)})
            argv.push_back(std::move(arg));
        if (is_lossy_codec(format.codec)) {
            // A lossy track is decoded to floating point whatever it was
            // made from, and each encoder takes its own kind of float
            // (libopus interleaved, the AAC encoder planar): its own choice.
            if (bit_rate > 0) {
                argv.push_back("-b:" + n);
                argv.push_back(std::to_string(bit_rate));
            }
        } else {
            argv.push_back("-sample_fmt:" + n);
            argv.push_back(format.sample_format);
        }
        // A disposition set by hand (here one that changes nothing) stops
        // ffmpeg from choosing a default track of its own: every stream
        // keeps the input's.
        argv.push_back("-disposition:" + n);
        argv.push_back("+0");
        for (const char* tag : STALE_TAGS) {
            argv.push_back("-metadata:s:" + n);
            argv.push_back(std::string(tag) + "=");
        }
    }
    for (const char* tag : STALE_TAGS) {
        argv.emplace_back("-metadata");
        argv.push_back(std::string(tag) + "=");
    }
    const std::string extension = extension_of(request.name);
    std::string lower;
    for (char c : extension) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The broadcast-extension chunk is read into tags, and written back
    // only when asked.
    if (lower == ".wav" && has_bext_chunk(request.input)) {
        argv.emplace_back("-write_bext");
        argv.emplace_back("1");
    }

    std::string failure;
    const std::optional<std::string> temporary =
        make_temporary(request.folder, request.name, request.input, failure);
    if (!temporary) {
        written.failure = "cannot write into the folder " + request.folder + ": " + failure;
        return written;
    }
    argv.push_back(path_for_ffmpeg(*temporary));
    process::RunOptions options;
    options.stop = request.stop;
    const process::Outcome outcome = process::run(argv, options);
    if (std::holds_alternative<process::Stopped>(outcome)) {
        discard_copy(*temporary);
        written.failure = std::string(TEXT_STOPPED);
        return written;
    }
    if (const auto* failed = std::get_if<process::Failed>(&outcome)) {
        discard_copy(*temporary);
        written.failure =
            failed->not_found ? std::string(TEXT_FFMPEG_NOT_FOUND) : failed->message();
        return written;
    }
    const auto& finished = std::get<process::Finished>(outcome);
    if (finished.exit_status != 0) {
        discard_copy(*temporary);
        for (size_t k = 0; k < request.tracks.size(); ++k) {
            if (!request.tracks[k]) continue;
            const std::string& codec = (*formats)[k].codec;
            if (finished.err.find("Unknown encoder '" + encoder_for(codec) + "'") !=
                    std::string::npos ||
                finished.err.find("Encoder not found") != std::string::npos) {
                written.failure = "this ffmpeg has no encoder for " + codec;
                return written;
            }
        }
        written.failure = "ffmpeg could not write the copy: " + last_line(finished.err);
        return written;
    }
    written.temporary = *temporary;
    return written;
}

std::optional<std::string> publish_copy(const std::string& temporary, const std::string& final_path,
                                        bool overwrite, const std::vector<FileIdentity>& inputs) {
    const auto refuse = [&](std::string why) -> std::optional<std::string> {
        discard_copy(temporary);
        return why;
    };
    if (const std::optional<FileIdentity> there = file_identity(final_path))
        for (const FileIdentity& input : inputs)
            if (*there == input)
                return refuse("the copy would overwrite an input file: " + final_path);
    std::error_code ec;
    const std::filesystem::path to = path_from_utf8(final_path);
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(to, ec));
    if (exists && !overwrite) return refuse("a file of that name is already there: " + final_path);
#ifndef _WIN32
    if (!overwrite) {
        // A link fails where a file came meanwhile; a rename would replace it.
        if (::link(temporary.c_str(), final_path.c_str()) != 0) {
            const int error = errno;
            return refuse(error == EEXIST
                              ? "a file of that name is already there: " + final_path
                              : "cannot name the copy " + final_path + ": " + std::strerror(error));
        }
        ::unlink(temporary.c_str());
        forget_unfinished(temporary);
        return std::nullopt;
    }
#endif
    std::filesystem::rename(path_from_utf8(temporary), to, ec);
    if (ec) return refuse("cannot name the copy " + final_path + ": " + ec.message());
    forget_unfinished(temporary);
    return std::nullopt;
}

}  // namespace quellaro
