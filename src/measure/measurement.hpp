// One file in, one MeasurementResult out: runs ffmpeg's EBU R 128 meter and
// reads the summary it prints.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "loudness_history.hpp"
#include "process.hpp"

namespace quellaro {

// Either `error` alone (a failure), or the three values, each possibly absent.
// Callers tell the forms apart by `error` and nothing else.
struct MeasurementResult {
    std::optional<std::string> error;
    std::optional<double> integrated_lufs;  // LUFS
    std::optional<double> true_peak;        // dBFS
    std::optional<double> lra;              // LU
    // The run was ended by its StopSignal; `error` then holds TEXT_STOPPED,
    // so a caller that ignores this still sees a failure.
    bool stopped = false;
    // The file's loudness over time, for a measured file only: failed and
    // stopped ones keep none. It changes none of the three values.
    std::shared_ptr<const LoudnessHistory> history;

    static MeasurementResult failure(std::string text) {
        MeasurementResult r;
        r.error = std::move(text);
        return r;
    }
    // The same for a failure that may have come from lack of memory: should
    // even the message not fit, the text stays empty (an empty string needs
    // no memory).
    static MeasurementResult failure_without_throwing(const char* message) noexcept {
        MeasurementResult r;
        try {
            r.error = std::string(message);
        } catch (...) {
            r.error.emplace();
        }
        return r;
    }
};

inline constexpr std::string_view TEXT_FILE_NOT_FOUND = "File not found: ";
inline constexpr std::string_view TEXT_FFMPEG_ERROR = "Failed to analyze (ffmpeg error)";
inline constexpr std::string_view TEXT_TOO_SHORT = "Too short to analyze (min ~400ms required)";
inline constexpr std::string_view TEXT_STOPPED = "Stopped";
inline constexpr std::string_view TEXT_FFMPEG_NOT_FOUND =
    "ffmpeg not found. Place ffmpeg.exe in the same folder or add to PATH.";

// The three values read from ffmpeg's diagnostic text (standard error).
struct SummaryValues {
    bool has_summary = false;  // the meter's own summary line occurs in the text
    std::optional<double> integrated_lufs;
    std::optional<double> true_peak;
    std::optional<double> lra;
};

// Cuts the text at the "Summary:" of the meter's own summary line (the last
// line that begins with "[Parsed_ebur128_" ... "] " and holds "Summary:") and
// searches the three values after it. Never fails: bytes that are not valid
// UTF-8 count as U+FFFD.
SummaryValues parse_summary(std::string_view diagnostic_utf8);

// The full path of "ffmpeg.exe" beside the program when that is a regular
// file, else the bare name "ffmpeg" for the platform's program search.
std::string get_ffmpeg_path();

struct MeasureOptions {
    // How far ffmpeg has come through the file, 0..1 and never falling, read
    // from its own output while it runs; called on the measuring thread, a
    // few times a second at most, and with 1 once the tool has ended. A file
    // whose duration ffmpeg does not know stays at 0 until then.
    std::function<void(double fraction)> on_progress = {};
    // Ends the measurement while it runs (and keeps one from starting).
    process::StopSignal* stop = nullptr;
};

// Measures one file; blocks while ffmpeg runs. Never throws.
MeasurementResult analyze_audio(const std::string& filepath, const MeasureOptions& options = {});

}  // namespace quellaro
