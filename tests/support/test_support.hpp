// Helpers shared by the tests: temporary folders, generated audio, and the
// fake ffmpeg placed on PATH.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quellaro::testing {

// A fresh folder under the system's temporary directory, removed (with its
// contents, permissions restored) when the object goes.
// A tclsh script that runs its arguments after the first as one command in
// the Tk application the first names, over Tk's send, and prints the
// answer: how tests ask a running quellaro what its window shows.
inline constexpr const char* TK_SEND_SCRIPT =
    "package require Tk\n"
    "wm withdraw .\n"
    "puts -nonewline [send [lindex $argv 0] [lrange $argv 1 end]]\n"
    "exit\n";

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // path() / name, as UTF-8 text.
    std::string file(const std::string& name) const;
    // Writes bytes to path() / name and returns its path as UTF-8 text.
    std::string write(const std::string& name, const std::string& bytes) const;

  private:
    std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_bytes(const std::string& path);

// Where a started program's standard streams go, each a path: standard
// input reads it, output and error are written to it from empty; an empty
// one is the test's own. `out_fd`, when not -1, is standard output instead.
struct Streams {
    std::string in{}, out{}, err{};
    int out_fd = -1;
    std::string folder{};  // the working folder; the test's own when empty
};

// Starts `argv` (argv[0] looked up on PATH unless it holds a slash) with
// `streams`, and with `env` as its whole environment when given (this
// process's own when empty); its process id, or -1 when it could not start.
pid_t spawn(const std::vector<std::string>& argv, const Streams& streams = {},
            const std::vector<std::string>& env = {});

// Waits for `pid` to end: its exit status, or -1 when it did not exit by
// itself (a signal ended it) or is no child of this process.
int wait_for_exit(pid_t pid);

// What a program run to its end gave.
struct ProgramRun {
    int status = -1;  // -1 when it could not start or did not exit by itself
    std::string out, err;
};

// Runs `argv` to its end (see spawn) and reads back what it wrote: standard
// input the null device unless `streams` names a file, standard output and
// error kept in files (those `streams` names, else files of a temporary
// folder).
ProgramRun run_program(const std::vector<std::string>& argv, Streams streams = {});

#ifdef QUELLARO_SCAN
// quellaro-scan with `args`, run to its end as run_program runs it.
inline ProgramRun scan(const std::vector<std::string>& args, const Streams& streams = {}) {
    std::vector<std::string> argv{QUELLARO_SCAN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, streams);
}
#endif

// The first window whose name is exactly `name` (as xdotool finds it),
// waiting up to `seconds` for it; 0 when none came.
unsigned long wait_for_window(const std::string& name, int seconds);

// The process id a fake wrote to its pidfile, or 0 while it has not (all).
int read_pid(const std::string& pidfile);

// Whether a process still runs (a zombie waiting for its reaper does not).
bool process_running(int pid);

// Permissions do not bind root: while this lives, a root test run acts as
// "nobody" (effective user only), so locked files and folders really lock.
class UnprivilegedWhileInScope {
  public:
    UnprivilegedWhileInScope();
    ~UnprivilegedWhileInScope();
    UnprivilegedWhileInScope(const UnprivilegedWhileInScope&) = delete;
    UnprivilegedWhileInScope& operator=(const UnprivilegedWhileInScope&) = delete;

  private:
    bool dropped_ = false;
};

// Writes a stereo sine of the given peak amplitude (linear, 0..1) and length
// with the real ffmpeg (48 kHz, 16-bit WAV); amplitude 0 gives silence.
// `tags` are metadata as "key=value", written into the file.
void make_tone(const std::string& path, double seconds, double amplitude = 0.0707,
               double frequency = 1000.0, const std::vector<std::string>& tags = {});

// Writes a short video without any audio stream (MPEG-4 in MP4) with the
// real ffmpeg.
void make_video_without_audio(const std::string& path, double seconds = 1.0,
                              const std::vector<std::string>& tags = {});

// Runs the real ffmpeg as "ffmpeg -nostdin -v error -y ARGS... PATH" to
// write a test file; throws when it fails.
void make_with_ffmpeg(const std::vector<std::string>& args, const std::string& path);

// The path of the fake ffmpeg built with the tests.
std::string fake_ffmpeg_binary();
// The fake's script for a measured file of the given values (LUFS, dBFS).
std::string fake_measured(const char* lufs, const char* tp);

// Puts a folder holding "ffmpeg" (the fake) first on PATH for its lifetime,
// and sets QUELLARO_FAKE_ARGV_LOG to a log inside it.
class FakeFfmpegOnPath {
  public:
    FakeFfmpegOnPath();
    ~FakeFfmpegOnPath();
    FakeFfmpegOnPath(const FakeFfmpegOnPath&) = delete;
    FakeFfmpegOnPath& operator=(const FakeFfmpegOnPath&) = delete;
    std::string argv_log() const;
    // Every recorded run, each as its argument vector.
    std::vector<std::vector<std::string>> runs() const;
    // Every header probe, apart from the runs above.
    std::vector<std::vector<std::string>> probe_runs() const;

  private:
    TempDir dir_;
    std::string old_path_;
};

// Parses an argument log written by the fake.
std::vector<std::vector<std::string>> read_argv_log(const std::string& log_path);

// A real disk that fills up: a tmpfs of `bytes` mounted on a fresh folder,
// in a mount namespace of the calling thread's own (so nothing outside the
// test sees it, and children started from this thread write to it too).
// Needs root; ok() says whether it could be made, why() why not.
class SmallDisk {
  public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string write(const std::string& name, const std::string& bytes) const {
        return dir_.write(name, bytes);
    }

  private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace quellaro::testing
