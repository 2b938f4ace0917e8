// One file in, one MeasurementResult out: runs ffmpeg's EBU R 128 meter and
// reads the summary it prints.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/loudness_history.hpp"
#include "measure/process.hpp"

namespace quellaro {

// The three numbers of one measurement, each absent when the summary holds no
// fitting text for it. The summary parse, the measurement, the batch's
// records and the CSV all carry them in this one shape.
struct Loudness {
    std::optional<double> integrated_lufs;  // LUFS
    std::optional<double> true_peak;        // dBFS
    std::optional<double> lra;              // LU

    friend bool operator==(const Loudness&, const Loudness&) = default;
};

// Why a file got no values. The batch shows and records the kind, so a label
// that a path or a tool's message happens to hold never decides it; only
// `Other` shows its text.
enum class FailureKind {
    TooShort,          // ffmpeg ended well but printed no summary
    FileNotFound,      // the path names no regular file
    PermissionDenied,  // the file is there, but this user may not read it
    FfmpegNotFound,    // no executable to start
    FfmpegError,       // ffmpeg failed and printed no summary
    NoAudio,           // ffmpeg read the file and found no audio track in it
    Stopped,           // ended by its StopSignal: no record at all
    Other,             // anything else; the text is the platform's own words
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    std::string text;  // the whole text, e.g. "File not found: {filepath}"

    friend bool operator==(const Failure&, const Failure&) = default;
};

// Either a failure, or the values (each possibly absent).
//
// A file with one audio track is one result: `tracks`
// stays empty and `track` 0. A file with several is measured in one run and
// gives one result per track in `tracks`, in ffmpeg's order of the file's
// audio streams, each with its own failure or values and history and its
// `track` (1..N) and `track_label`; the file's own failure, values and
// history then stay empty. A failure of the whole run (ffmpeg not found, an
// ffmpeg error, Stopped, no audio) is the file's, with no tracks.
struct MeasurementResult {
    std::optional<Failure> failure;
    Loudness values;  // all absent when failure is set
    // The file's loudness over time, for a measured file only: failed and
    // stopped ones keep none. It changes none of the three values.
    std::shared_ptr<const LoudnessHistory> history;

    // Which track of its file this is: 0 for a file measured as one, else its
    // number from 1, with a label such as "2/3 5.1(side) eng" (number/count,
    // the channel layout ffmpeg names, the language when the file gives a
    // well-formed one), built from ffmpeg's own lines, never from a tag.
    int track = 0;
    std::string track_label;
    // A mono track measured as two loudspeakers play it (dual mono asked for
    // and the track is mono); false for every other track.
    bool dual_mono = false;
    // The measured audio's format as ffmpeg's stream lines name it: the
    // codec (from the listing's copy of the file's stream, so the file's
    // own), the sample rate in Hz and the channel layout; 0 or empty where
    // no line named them.
    std::string codec;
    long sample_rate = 0;
    std::string channel_layout;
    // The tracks of a file with several audio tracks; empty otherwise.
    std::vector<MeasurementResult> tracks;

    bool stopped() const { return failure && failure->kind == FailureKind::Stopped; }

    static MeasurementResult measured(const Loudness& values) {
        MeasurementResult r;
        r.values = values;
        return r;
    }
    static MeasurementResult failed(FailureKind kind, std::string text) {
        MeasurementResult r;
        r.failure = Failure{kind, std::move(text)};
        return r;
    }
    // An `Other` failure that may have come from lack of memory: should even
    // the message not fit, the text stays empty (an empty string needs no
    // memory).
    static MeasurementResult failed_without_throwing(const char* message) noexcept {
        MeasurementResult r;
        r.failure.emplace();
        try {
            r.failure->text = message;
        } catch (...) {
        }
        return r;
    }
};

inline constexpr std::string_view TEXT_FILE_NOT_FOUND = "File not found: ";
inline constexpr std::string_view TEXT_PERMISSION_DENIED = "Permission denied: ";
inline constexpr std::string_view TEXT_FFMPEG_ERROR = "Failed to analyze (ffmpeg error)";
inline constexpr std::string_view TEXT_TOO_SHORT = "Too short to analyze (min ~400ms required)";
inline constexpr std::string_view TEXT_STOPPED = "Stopped";
inline constexpr std::string_view TEXT_NO_AUDIO = "No audio track";
inline constexpr std::string_view TEXT_FFMPEG_NOT_FOUND =
    "ffmpeg not found. Place ffmpeg.exe in the same folder or add to PATH.";

// Cuts the text at the "Summary:" of the meter's own summary line (the last
// line that begins with "[Parsed_ebur128_" ... "] " and holds "Summary:") and
// searches the three values after it; nothing when the text holds no such
// line. Never fails: bytes that are not valid UTF-8 count as U+FFFD.
std::optional<Loudness> parse_summary(std::string_view diagnostic_utf8);

// Several meters in one run, each its own instance of the filter: ffmpeg
// names them by their place in the filter graph ("[Parsed_ebur128_2 @
// 0x...]"), and each prints its own summary. The same search for the meter
// numbered `meter` alone: the last summary line of that name, and the values
// after it up to the next line a meter logged. A name is told by what ffmpeg
// prints at the start of the line, never by text further on.
std::optional<Loudness> parse_summary(std::string_view diagnostic_utf8, int meter);
// The text of that summary, after its "Summary:" (for the loudness range's
// bounds); nothing when the meter printed none.
std::optional<std::string_view> meter_summary_text(std::string_view diagnostic_utf8, int meter);
// The meter's number on a line that begins with its log prefix ("[Parsed_ebur128_N "),
// else -1.
int meter_of_line(std::string_view line);

// The full path of "ffmpeg.exe" beside the program when that is a regular
// file, else the bare name "ffmpeg" for the platform's program search.
std::string get_ffmpeg_path();

// "5.1.8-0+deb12u1": what the ffmpeg of get_ffmpeg_path calls itself, from
// the first line of its -version; empty when it cannot run or says nothing
// of the kind. Blocks while that run lasts (a moment; longer under Wine).
std::string ffmpeg_version();

struct MeasureOptions {
    // How far ffmpeg has come through the file, 0..1 and never falling, read
    // from its own output while it runs; called on the measuring thread, a
    // few times a second at most, and with 1 once the tool has ended. A file
    // whose duration ffmpeg does not know stays at 0 until then.
    std::function<void(double fraction)> on_progress = {};
    // Ends the measurement while it runs (and keeps one from starting).
    process::StopSignal* stop = nullptr;
    // Mono tracks measured as two loudspeakers play them (ffmpeg's
    // `dualmono`): 3 LU louder than as one channel. Other tracks read the
    // same either way. Off: the figures of a plain measurement.
    bool dual_mono = false;
};

// Measures one file; blocks while ffmpeg runs. Never throws.
MeasurementResult analyze_audio(const std::string& filepath, const MeasureOptions& options = {});

}  // namespace quellaro
