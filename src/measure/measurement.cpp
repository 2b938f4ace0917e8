#include "measure/measurement.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "base/paths.hpp"
#include "base/resource_path.hpp"
#include "measure/diagnostic_follower.hpp"
#include "measure/process.hpp"
#include "measure/threads.hpp"

namespace quellaro {

namespace {

MeasurementResult fixed_failure(FailureKind kind, std::string_view text) {
    return MeasurementResult::failed(kind, std::string(text));
}

// The meter prints thousands of lines a second; a caller needs to hear of a
// change it can show, and not more often than a screen could.
constexpr double PROGRESS_STEP = 0.001;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(50);

class ProgressReport {
  public:
    explicit ProgressReport(const std::function<void(double)>& report) : report_(report) {}
    void update(double fraction) {
        if (!report_ || fraction < posted_ + PROGRESS_STEP) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < PROGRESS_INTERVAL) return;
        last_ = now;
        posted_ = fraction;
        report_(fraction);
    }
    void done() {
        if (report_ && posted_ < 1.0) report_(1.0);
        posted_ = 1.0;
    }

  private:
    const std::function<void(double)>& report_;
    double posted_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

std::string get_ffmpeg_path() {
    const std::string directory = program_directory();
    if (!directory.empty()) {
        // Joined with the system's own separator, so that on Windows
        // argument 0 reads as a Windows path.
        std::string beside = join_path(directory, "ffmpeg.exe");
        if (is_regular_file_path(beside)) return beside;
    }
    return "ffmpeg";
}

MeasurementResult analyze_audio(const std::string& filepath, const MeasureOptions& options) {
    try {
        if (!is_regular_file_path(filepath)) {
            std::string text(TEXT_FILE_NOT_FOUND);
            text += filepath;
            return MeasurementResult::failed(FailureKind::FileNotFound, std::move(text));
        }
        const ThreadCount count = analysis_thread_count();
        // No tags are copied to the output: ffmpeg would print them (their
        // keys as they are, line breaks and all) between the output's header
        // and its stream line, whose sample rate decides whether the meter
        // had a whole block.
        const std::vector<std::string> argv = {get_ffmpeg_path(),
                                               "-i",
                                               path_for_ffmpeg(filepath),
                                               "-vn",
                                               "-map_metadata",
                                               "-1",
                                               "-threads",
                                               std::to_string(count.threads),
                                               "-af",
                                               "ebur128=peak=true",
                                               "-f",
                                               "null",
                                               "-"};

        // The diagnostics are read as they stream and only the summary's
        // text is kept, so a day-long recording costs no more memory than a
        // song.
        DiagnosticFollower follower;
        // At most a few kilobytes, whatever the file's length.
        auto history = std::make_shared<LoudnessHistory>();
        follower.keep_history(history.get());
        ProgressReport progress(options.on_progress);
        process::RunOptions run;
        run.stop = options.stop;
        run.on_stderr = [&](std::string_view piece) {
            follower.feed(piece);
            progress.update(follower.fraction());
        };
        process::Outcome outcome = process::run(argv, run);
        if (std::holds_alternative<process::Stopped>(outcome)) {
            return fixed_failure(FailureKind::Stopped, TEXT_STOPPED);
        }
        if (auto* failed = std::get_if<process::Failed>(&outcome)) {
            if (failed->not_found)
                return fixed_failure(FailureKind::FfmpegNotFound, TEXT_FFMPEG_NOT_FOUND);
            return MeasurementResult::failed(FailureKind::Other, failed->message());
        }
        const auto& finished = std::get<process::Finished>(outcome);
        follower.finish();
        progress.done();
        // A failed run is believed in nothing it printed: its output may hold
        // a summary line planted through the input's name.
        if (finished.exit_status != 0)
            return fixed_failure(FailureKind::FfmpegError, TEXT_FFMPEG_ERROR);
        const std::optional<Loudness> values = parse_summary(follower.summary_text());
        // Short of one gating block the meter still prints a summary, with
        // its floor of -70.0 LUFS, which would read as silence; the file is
        // too short to measure. Only the audio the meter took in counts, not
        // the duration the container claims.
        if (!values || !follower.measured_a_block())
            return fixed_failure(FailureKind::TooShort, TEXT_TOO_SHORT);
        MeasurementResult result = MeasurementResult::measured(*values);
        history->read_summary(follower.summary_text());
        history->shrink_to_fit();
        result.history = std::move(history);
        return result;
    } catch (const std::bad_alloc&) {
        return MeasurementResult::failed_without_throwing(std::strerror(ENOMEM));
    } catch (const std::exception& e) {
        return MeasurementResult::failed_without_throwing(e.what());
    } catch (...) {
        return MeasurementResult::failed_without_throwing("");
    }
}

}  // namespace quellaro
