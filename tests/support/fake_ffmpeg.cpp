// A stand-in for ffmpeg that the tests steer, for behaviour the real tool
// cannot be made to show (odd exit codes, odd output, floods, slowness).
//
// It records its argument vector when QUELLARO_FAKE_ARGV_LOG names a file:
// per run one line "<argc>", then per argument "<length>:<bytes>\n".
//
// Its behaviour comes from "<input>.fake" beside the input file (the argument
// after "-i"), else from the file named by QUELLARO_FAKE_DEFAULT, else it
// prints the meter's lines for a second of audio and a plain summary
// (-23.0 LUFS, -23.0 dBFS, 0.0 LU) and exits 0.
// A behaviour file holds directives, one per line, then optionally a line
// "---" followed by the exact bytes to write to standard error:
//   exit N         exit status
//   sleep MS       wait before any output
//   pidfile PATH   write the process id to PATH first
//   remove PATH    remove the file at PATH first (a file of the batch that
//                  vanishes before its turn)
//   fdlist PATH    write the open descriptors, one "<fd> <target>" a line,
//                  to PATH (POSIX only; the listing's own descriptor left out)
//   startup PATH   write "<dwFlags> <wShowWindow> <console window>" from the
//                  STARTUPINFO the child was given (Windows only; the last
//                  is 1 when the child has a console window, else 0)
//   handle N PATH  write to PATH the file that handle value N names in the
//                  child, or "none" (Windows only: shows what was inherited)
//   grandchild PATH  start another copy of itself that inherits both output
//                  streams and sleeps ten minutes, write that copy's process
//                  id to PATH, and go on without waiting for it (Windows only)
//   priority PATH  write the priority class it runs at, as a number, to PATH
//                  (Windows only)
//   stdin PATH     write "<file type> <bytes read>" for its standard input
//                  (Windows only; bytes read is -1 when reading failed)
//   stdout N       write N bytes to standard output ...
//   stderr N       ... and N to standard error, interleaved in 64 KiB chunks
//   frames N       write what the real tool writes for N/10 seconds of audio:
//                  the input's "Duration:" line, N per-frame meter lines (with
//                  a progress line every 1000 frames) and the plain summary
//   duration TEXT  the "Duration:" value instead of the one N frames last
//                  (for instance N/A)
//   frame_pause MS wait after each per-frame line
//   meter N        write N per-frame meter lines (N/10 seconds of audio)
//                  alone, before the bytes after "---": the real tool prints
//                  them before its summary, and with fewer than four the
//                  file is too short
//   steps L1 S1 L2 S2 ...  the meter lines' momentary and short-term levels
//                  follow a signal of L1 LUFS for S1 seconds, then L2 for S2
//                  and so on (the last level holds on); both read -120.7
//                  until the meter has the audio they need (0.4 s, 3 s)
//   tracks L[:lang] ...  the file's audio tracks, by channel layout and
//                  language (none for a file without audio). A run with an
//                  output that lists the streams ("-c copy": the header
//                  probe, or the measuring run's output #1) prints them as
//                  ffmpeg does, under that output's header named by its last
//                  argument, first of all it prints; a measuring run of a
//                  file without audio then fails as ffmpeg's does. A run
//                  with "-filter_complex" prints N output streams, per-frame
//                  lines of each meter "Parsed_ebur128_K" (`frames` tenths
//                  of a second, 10 by default) and their summaries, track K
//                  reading -23-K LUFS
//   mute K ...     with several tracks: meter K prints no summary
//   unlisted       the measuring run prints no listing (as ffmpeg does when
//                  it cannot decode the track it measures)
//   tags N         the input section of a listing holds N bytes of tags
//                  (lines of 200 bytes), as does that of a measuring run of
//                  a file without audio
//   probe_exit N   the probe's exit status (it prints nothing else then)
// Without a `tracks` line the file has one stereo track. The header probe
// (a run whose one output is the listing) obeys only `tracks` and
// `probe_exit`. Its argument vector goes to QUELLARO_FAKE_PROBE_LOG (in the
// same form), not to QUELLARO_FAKE_ARGV_LOG.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

// Paths and variables are UTF-8 here; Windows gets them as UTF-16 so that
// names in any script open.
std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(fs_path(path), std::ios::binary);
    ok = static_cast<bool>(in);
    // Through a string stream rather than istreambuf_iterator, which GCC 12
    // wrongly warns may dereference null.
    std::ostringstream text;
    if (ok) text << in.rdbuf();
    return std::move(text).str();
}

#ifdef _WIN32
std::string to_utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}
int current_pid() {
    return _getpid();
}
bool get_env(const char* name, std::string& value) {
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* v = _wgetenv(wide.c_str());
    if (!v) return false;
    value = to_utf8(v);
    return true;
}
void list_descriptors(const std::string&) {}
void write_stdin(const std::string& path) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char byte;
    DWORD got = 0;
    // The null device answers at once with nothing; a console or an
    // inherited pipe would wait or give bytes.
    const long read = ReadFile(in, &byte, 1, &got, nullptr) ? static_cast<long>(got) : -1;
    std::ofstream(fs_path(path), std::ios::binary) << GetFileType(in) << ' ' << read << '\n';
}
void start_grandchild(const std::string& pidfile) {
    // Its behaviour file lies beside the pid file, named as its input.
    const std::string input = pidfile + ".input";
    std::ofstream(fs_path(input + ".fake"), std::ios::binary) << "sleep 600000\n";
    wchar_t self[4096];
    GetModuleFileNameW(nullptr, self, 4096);
    const std::filesystem::path wide_input = fs_path(input);
    std::wstring line = L"\"" + std::wstring(self) + L"\" -i \"" + wide_input.wstring() + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                       &info)) {
        std::ofstream(fs_path(pidfile)) << info.dwProcessId << '\n';
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
}
void write_priority(const std::string& path) {
    std::ofstream(fs_path(path)) << GetPriorityClass(GetCurrentProcess()) << '\n';
}
void write_startup(const std::string& path) {
    STARTUPINFOW info{};
    info.cb = sizeof info;
    GetStartupInfoW(&info);
    std::ofstream(fs_path(path)) << info.dwFlags << ' ' << info.wShowWindow << ' '
                                 << (GetConsoleWindow() != nullptr ? 1 : 0) << '\n';
}
void write_handle(std::uintptr_t value, const std::string& path) {
    wchar_t name[1024];
    const HANDLE h = reinterpret_cast<HANDLE>(value);
    const DWORD n = GetFinalPathNameByHandleW(h, name, 1024, FILE_NAME_NORMALIZED);
    std::ofstream out(fs_path(path), std::ios::binary);
    if (n > 0 && n < 1024)
        out << to_utf8(name);
    else
        out << "none";
}
#else
void start_grandchild(const std::string&) {}
void write_priority(const std::string&) {}
void write_stdin(const std::string&) {}
void write_startup(const std::string&) {}
void write_handle(unsigned long long, const std::string&) {}
int current_pid() {
    return getpid();
}
bool get_env(const char* name, std::string& value) {
    const char* v = std::getenv(name);
    if (!v) return false;
    value = v;
    return true;
}
void list_descriptors(const std::string& path) {
    std::string list;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == dirfd(dir)) continue;
            char target[4096];
            const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
            list += name + ' ' + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + '\n';
        }
        closedir(dir);
    }
    std::ofstream(path) << list;
}
#endif

const char DEFAULT_OUTPUT[] =
    "[Parsed_ebur128_0 @ 0x1] Summary:\n\n"
    "  Integrated loudness:\n    I:         -23.0 LUFS\n    Threshold: -33.0 LUFS\n\n"
    "  Loudness range:\n    LRA:         0.0 LU\n    Threshold: -43.0 LUFS\n"
    "    LRA low:   -23.0 LUFS\n    LRA high:  -23.0 LUFS\n\n"
    "  True peak:\n    Peak:      -23.0 dBFS\n";

std::string clock_text(double seconds) {
    const long centis = static_cast<long>(seconds * 100 + 0.5);
    char text[64];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld.%02ld", centis / 360000, centis / 6000 % 60,
                  centis / 100 % 60, centis % 100);
    return text;
}

// Levels over time for the meter lines, as (level, seconds) pairs; empty
// for a constant -23.0.
std::vector<std::pair<double, double>> level_steps;

double level_at(double t) {
    double until = 0;
    for (const auto& [level, seconds] : level_steps) {
        until += seconds;
        if (t < until) return level;
    }
    return level_steps.empty() ? -23.0 : level_steps.back().first;
}

// The meter's per-frame lines for `frames` tenths of a second, each after
// its tenth is in (so 0.4 s less one sample at 48 kHz for the fourth), with
// ffmpeg's progress line every 1000 frames when `progress` is set.
void write_meter_lines(long frames, long pause_ms, bool progress) {
    for (long i = 0; i < frames; ++i) {
        if (progress && i % 1000 == 0)
            std::fprintf(stderr, "size=N/A time=%s bitrate=N/A speed= 250x    \r",
                         clock_text(static_cast<double>(i) / 10.0).c_str());
        const double t = static_cast<double>(i + 1) / 10.0 - 1.0 / 48000.0;
        const double m = i >= 3 ? level_at(t) : -120.7;
        const double s = i >= 29 ? level_at(t) : -120.7;
        std::fprintf(stderr,
                     "[Parsed_ebur128_0 @ 0x55a2e4812b80] t: %-10g TARGET:-23 LUFS    M:%6.1f "
                     "S:%6.1f     I: -23.0 LUFS       LRA:   0.0 LU  FTPK: %5.1f %5.1f dBFS  "
                     "TPK: -23.0 -23.0 dBFS\n",
                     t, m, s, level_at(t), level_at(t));
        if (pause_ms > 0) {
            std::fflush(stderr);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
}

// The shape of ffmpeg 5.1's own output for `frames` tenths of a second.
void write_frames(long frames, std::string duration, long pause_ms) {
    if (duration.empty()) duration = clock_text(static_cast<double>(frames) / 10.0);
    std::fprintf(stderr,
                 "Input #0, wav, from 'in.wav':\n  Metadata:\n    encoder         : "
                 "Lavf59.27.100\n  Duration: %s, bitrate: 1536 kb/s\n  Stream #0:0: Audio: "
                 "pcm_s16le ([1][0][0][0] / 0x0001), 48000 Hz, stereo, s16, 1536 kb/s\n"
                 "Press [q] to stop, [?] for help\n",
                 duration.c_str());
    write_meter_lines(frames, pause_ms, true);
    std::fprintf(stderr, "size=N/A time=%s bitrate=N/A speed= 250x    \n",
                 clock_text(static_cast<double>(frames) / 10.0).c_str());
    std::fwrite(DEFAULT_OUTPUT, 1, sizeof DEFAULT_OUTPUT - 1, stderr);
}

struct Track {
    std::string layout;
    std::string language;
};

bool has_pair(const std::vector<std::string>& args, const char* a, const char* b) {
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == a && args[i + 1] == b) return true;
    return false;
}

// The directives of the behaviour that the probe and a run of several meters
// read.
struct TrackDirectives {
    bool listed = false;
    std::vector<Track> tracks;
    std::vector<int> muted;
    int probe_exit = 0;
    bool unlisted = false;
    long tags = 0;
};

TrackDirectives track_directives(const std::string& behaviour) {
    TrackDirectives d;
    std::istringstream lines(behaviour);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "---" || line == "---\r") break;
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "tracks") {
            d.listed = true;
            for (std::string word; words >> word;) {
                const size_t colon = word.find(':');
                d.tracks.push_back({word.substr(0, colon),
                                    colon == std::string::npos ? "" : word.substr(colon + 1)});
            }
        } else if (key == "mute") {
            for (int k = 0; words >> k;) d.muted.push_back(k);
        } else if (key == "probe_exit") {
            words >> d.probe_exit;
        } else if (key == "unlisted") {
            d.unlisted = true;
        } else if (key == "tags") {
            words >> d.tags;
        }
    }
    if (!d.listed) d.tracks.push_back({"stereo", ""});
    return d;
}

std::string stream_line(int output, size_t k, const Track& t, bool with_language) {
    std::string line = "  Stream #" + std::to_string(output) + ":" + std::to_string(k);
    if (with_language && !t.language.empty()) line += "(" + t.language + ")";
    return line + ": Audio: pcm_s16le, 48000 Hz, " + t.layout + ", s16, 1536 kb/s\n";
}

// What ffmpeg prints first of a run with an output that lists the audio
// streams: the input section, that output's section and the stream mapping.
void write_input_header(const TrackDirectives& d) {
    std::fputs("Input #0, matroska,webm, from 'in.mkv':\n", stderr);
    if (d.tags <= 0) return;
    std::fputs("  Metadata:\n", stderr);
    std::string line = "    comment         : " + std::string(200 - 22, 'v') + "\n";
    for (long written = 0; written < d.tags; written += static_cast<long>(line.size()))
        std::fwrite(line.data(), 1, line.size(), stderr);
}

void write_listing(const TrackDirectives& d, int output, const std::string& name) {
    write_input_header(d);
    std::string text =
        "  Duration: 00:00:01.00, start: "
        "0.000000, bitrate: 1536 kb/s\n";
    for (size_t k = 0; k < d.tracks.size(); ++k) text += stream_line(0, k, d.tracks[k], true);
    const std::string number = std::to_string(output);
    text += "Output #" + number + ", null, to '" + name +
            "':\n  Metadata:\n    encoder         : Lavf59.27.100\n";
    for (size_t k = 0; k < d.tracks.size(); ++k) text += stream_line(output, k, d.tracks[k], false);
    text += "Stream mapping:\n";
    for (size_t k = 0; k < d.tracks.size(); ++k) {
        if (output > 0)
            text += "  Stream #0:" + std::to_string(k) +
                    " -> #0:0 (pcm_s16le (native) -> pcm_s16le (native))\n";
        text += "  Stream #0:" + std::to_string(k) + " -> #" + number + ":" + std::to_string(k) +
                " (copy)\n";
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// What ffmpeg prints for a run with a meter per track.
void write_meters(const TrackDirectives& d, long frames, long pause_ms) {
    std::string text =
        "Output #0, null, to 'pipe:':\n  Metadata:\n    encoder         : "
        "Lavf59.27.100\n";
    for (size_t k = 0; k < d.tracks.size(); ++k) text += stream_line(0, k, d.tracks[k], false);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (frames < 0) frames = 10;
    for (long i = 0; i < frames; ++i) {
        for (size_t k = 0; k < d.tracks.size(); ++k) {
            const double level = -23.0 - static_cast<double>(k);
            const double t = static_cast<double>(i + 1) / 10.0 - 1.0 / 48000.0;
            std::fprintf(stderr,
                         "[Parsed_ebur128_%zu @ 0x55a2e48%05zx] t: %-10g TARGET:-23 LUFS    "
                         "M:%6.1f S:%6.1f     I: %5.1f LUFS       LRA:   0.0 LU  FTPK: %5.1f "
                         "dBFS  TPK: %5.1f dBFS\n",
                         k, k, t, i >= 3 ? level : -120.7, i >= 29 ? level : -120.7, level, level,
                         level);
        }
        if (pause_ms > 0) {
            std::fflush(stderr);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
    for (size_t k = 0; k < d.tracks.size(); ++k) {
        if (std::find(d.muted.begin(), d.muted.end(), static_cast<int>(k)) != d.muted.end())
            continue;
        const double level = -23.0 - static_cast<double>(k);
        std::fprintf(stderr,
                     "[Parsed_ebur128_%zu @ 0x55a2e48%05zx] Summary:\n\n  Integrated loudness:\n"
                     "    I:         %5.1f LUFS\n    Threshold: -33.0 LUFS\n\n  Loudness range:\n"
                     "    LRA:         0.0 LU\n    Threshold: -43.0 LUFS\n    LRA low:   %5.1f "
                     "LUFS\n    LRA high:  %5.1f LUFS\n\n  True peak:\n    Peak:      %5.1f dBFS\n",
                     k, k, level, level, level, level);
    }
}

int run(const std::vector<std::string>& args) {
    const bool listing = has_pair(args, "-c", "copy");
    const bool measuring = std::find(args.begin(), args.end(), "-af") != args.end() ||
                           std::find(args.begin(), args.end(), "-filter_complex") != args.end();
    const bool probe = listing && !measuring;
    if (std::string log;
        get_env(probe ? "QUELLARO_FAKE_PROBE_LOG" : "QUELLARO_FAKE_ARGV_LOG", log)) {
        std::ofstream out(fs_path(log), std::ios::binary | std::ios::app);
        out << args.size() << '\n';
        for (const std::string& a : args) out << a.size() << ':' << a << '\n';
    }

    std::string input;
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "-i") input = args[i + 1];

    bool ok = false;
    std::string behaviour = read_file(input + ".fake", ok);
    if (!ok) {
        if (std::string def; get_env("QUELLARO_FAKE_DEFAULT", def)) behaviour = read_file(def, ok);
    }
    const TrackDirectives directives = track_directives(ok ? behaviour : std::string());
    if (probe) {
        if (directives.probe_exit != 0) return directives.probe_exit;
        write_listing(directives, 0, args.back());
        std::fflush(stderr);
        return 0;
    }
    const bool meters = std::find(args.begin(), args.end(), "-filter_complex") != args.end();
    // The listing comes before anything is decoded; without audio the
    // measuring output has nothing to take.
    const bool listed = listing && !directives.unlisted;
    if (!ok && listed) write_listing(directives, 1, args.back());
    if (!ok) {
        write_meter_lines(10, 0, false);
        std::fwrite(DEFAULT_OUTPUT, 1, sizeof DEFAULT_OUTPUT - 1, stderr);
        return 0;
    }

    int exit_status = 0;
    long sleep_ms = 0, out_bytes = 0, err_bytes = 0, frames = -1, frame_pause_ms = 0, meter = 0;
    std::string pidfile, removed, fdlist, startup, handle_log, stdin_log, grandchild, priority,
        text, duration;
    unsigned long long handle_value = 0;
    std::istringstream lines(behaviour);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "---" || line == "---\r") {
            std::streamoff at = lines.tellg();
            text = at < 0 ? std::string() : behaviour.substr(static_cast<size_t>(at));
            break;
        }
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "exit")
            words >> exit_status;
        else if (key == "sleep")
            words >> sleep_ms;
        else if (key == "stdout")
            words >> out_bytes;
        else if (key == "stderr")
            words >> err_bytes;
        else if (key == "pidfile")
            std::getline(words >> std::ws, pidfile);
        else if (key == "remove")
            std::getline(words >> std::ws, removed);
        else if (key == "fdlist")
            std::getline(words >> std::ws, fdlist);
        else if (key == "grandchild")
            std::getline(words >> std::ws, grandchild);
        else if (key == "priority")
            std::getline(words >> std::ws, priority);
        else if (key == "stdin")
            std::getline(words >> std::ws, stdin_log);
        else if (key == "startup")
            std::getline(words >> std::ws, startup);
        else if (key == "frames")
            words >> frames;
        else if (key == "frame_pause")
            words >> frame_pause_ms;
        else if (key == "meter")
            words >> meter;
        else if (key == "duration")
            words >> duration;
        else if (key == "steps")
            for (double level = 0, seconds = 0; words >> level >> seconds;)
                level_steps.emplace_back(level, seconds);
        else if (key == "handle")
            std::getline(words >> handle_value >> std::ws, handle_log);
    }

    if (!pidfile.empty()) {
        std::ofstream(fs_path(pidfile)) << current_pid() << '\n';
    }
    if (!removed.empty()) {
        std::error_code ignored;
        std::filesystem::remove(fs_path(removed), ignored);
    }
    if (!fdlist.empty()) list_descriptors(fdlist);
    if (!startup.empty()) write_startup(startup);
    if (!stdin_log.empty()) write_stdin(stdin_log);
    if (!grandchild.empty()) start_grandchild(grandchild);
    if (!priority.empty()) write_priority(priority);
    if (!handle_log.empty()) write_handle(handle_value, handle_log);
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    if (listed) {
        if (directives.tracks.empty()) {
            write_input_header(directives);
            std::fputs("Output #0, null, to 'pipe:':\nOutput file #0 does not contain any stream\n",
                       stderr);
            return 1;
        }
        write_listing(directives, 1, args.back());
    }

    const std::string chunk(64 * 1024, 'x');
    while (out_bytes > 0 || err_bytes > 0) {
        if (out_bytes > 0) {
            size_t n = std::min<size_t>(chunk.size(), static_cast<size_t>(out_bytes));
            std::fwrite(chunk.data(), 1, n, stdout);
            out_bytes -= static_cast<long>(n);
        }
        if (err_bytes > 0) {
            size_t n = std::min<size_t>(chunk.size(), static_cast<size_t>(err_bytes));
            std::fwrite(chunk.data(), 1, n, stderr);
            err_bytes -= static_cast<long>(n);
        }
    }
    std::fflush(stdout);
    if (meters)
        write_meters(directives, frames, frame_pause_ms);
    else if (frames >= 0)
        write_frames(frames, duration, frame_pause_ms);
    if (!meters) write_meter_lines(meter, frame_pause_ms, false);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return exit_status;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(to_utf8(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
