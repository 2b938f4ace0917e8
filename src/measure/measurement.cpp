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
#include "measure/tracks.hpp"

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

namespace {

// What the probe prints is the input's header, its tags and a few lines
// more; a file whose tags run to more is cut at the front, never at the end
// where the output section stands.
constexpr size_t PROBE_TEXT_MAX = 16u << 20;

// How a run that did not finish ends the measurement; nothing when it
// finished.
std::optional<MeasurementResult> unfinished(const process::Outcome& outcome) {
    if (std::holds_alternative<process::Stopped>(outcome))
        return fixed_failure(FailureKind::Stopped, TEXT_STOPPED);
    if (const auto* failed = std::get_if<process::Failed>(&outcome)) {
        if (failed->not_found)
            return fixed_failure(FailureKind::FfmpegNotFound, TEXT_FFMPEG_NOT_FOUND);
        return MeasurementResult::failed(FailureKind::Other, failed->message());
    }
    return std::nullopt;
}

struct Probed {
    std::optional<MeasurementResult> ended;  // the probe already decided
    // The audio tracks when the probe could list them; nothing when it
    // could not (then the file is measured as one, and ffmpeg's own
    // choice of track and its own errors stand).
    std::optional<std::vector<AudioTrack>> tracks;
};

Probed probe(const std::string& ffmpeg, const std::string& input, const MeasureOptions& options) {
    std::vector<std::string> argv = {ffmpeg};
    for (std::string& arg : probe_arguments(input)) argv.push_back(std::move(arg));
    std::string text;
    process::RunOptions run;
    run.stop = options.stop;
    run.on_stderr = [&](std::string_view piece) {
        text.append(piece);
        if (text.size() > PROBE_TEXT_MAX) text.erase(0, text.size() - PROBE_TEXT_MAX / 2);
    };
    const process::Outcome outcome = process::run(argv, run);
    Probed probed;
    probed.ended = unfinished(outcome);
    if (probed.ended) return probed;
    if (std::get<process::Finished>(outcome).exit_status == 0) probed.tracks = read_probe(text);
    return probed;
}

// The file as one: ffmpeg's own choice of audio track, as the measurement
// always ran.
MeasurementResult measure_whole(const std::string& ffmpeg, const std::string& input,
                                const MeasureOptions& options, unsigned threads) {
    // No tags are copied to the output: ffmpeg would print them (their
    // keys as they are, line breaks and all) between the output's header
    // and its stream line, whose sample rate decides whether the meter
    // had a whole block.
    const std::vector<std::string> argv = {ffmpeg,
                                           "-i",
                                           input,
                                           "-vn",
                                           "-map_metadata",
                                           "-1",
                                           "-threads",
                                           std::to_string(threads),
                                           "-af",
                                           meter_options(options.dual_mono),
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
    const process::Outcome outcome = process::run(argv, run);
    if (std::optional<MeasurementResult> ended = unfinished(outcome)) return std::move(*ended);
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
    result.dual_mono = options.dual_mono && is_mono_layout(follower.channel_layout(0));
    history->read_summary(follower.summary_text());
    history->set_decoded_length(follower.end_time());
    history->shrink_to_fit();
    result.history = std::move(history);
    return result;
}

// Every audio track at once: one decode of the file, a meter per track in
// one filter graph, each meter's output an output stream of its own so that
// ffmpeg names the rate and layout each meter ran at.
MeasurementResult measure_tracks(const std::string& ffmpeg, const std::string& input,
                                 const std::vector<AudioTrack>& tracks,
                                 const MeasureOptions& options, unsigned threads) {
    const size_t count = tracks.size();
    std::vector<std::string> argv = {ffmpeg,
                                     "-i",
                                     input,
                                     "-map_metadata",
                                     "-1",
                                     "-threads",
                                     std::to_string(threads),
                                     "-filter_complex",
                                     meters_graph(count, options.dual_mono)};
    for (size_t k = 0; k < count; ++k) {
        argv.emplace_back("-map");
        argv.push_back("[m" + std::to_string(k) + "]");
    }
    for (const char* arg : {"-f", "null", "-"}) argv.emplace_back(arg);

    DiagnosticFollower follower;
    std::vector<std::shared_ptr<LoudnessHistory>> histories;
    histories.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        histories.push_back(std::make_shared<LoudnessHistory>());
        follower.keep_history(static_cast<int>(k), histories.back().get());
    }
    ProgressReport progress(options.on_progress);
    process::RunOptions run;
    run.stop = options.stop;
    run.on_stderr = [&](std::string_view piece) {
        follower.feed(piece);
        progress.update(follower.fraction());
    };
    const process::Outcome outcome = process::run(argv, run);
    if (std::optional<MeasurementResult> ended = unfinished(outcome)) return std::move(*ended);
    const auto& finished = std::get<process::Finished>(outcome);
    follower.finish();
    progress.done();
    if (finished.exit_status != 0)
        return fixed_failure(FailureKind::FfmpegError, TEXT_FFMPEG_ERROR);

    MeasurementResult file;
    file.tracks.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const int meter = static_cast<int>(k);
        std::string_view layout = follower.channel_layout(meter);
        if (layout.empty()) layout = tracks[k].layout;
        MeasurementResult track;
        const std::string_view summary = follower.summary_text(meter);
        const std::optional<Loudness> values = parse_summary(summary, meter);
        if (!values) {
            // Its meter said nothing of its own while the others did: this
            // track, not the file, could not be measured.
            track = fixed_failure(FailureKind::FfmpegError, TEXT_FFMPEG_ERROR);
        } else if (!follower.measured_a_block(meter)) {
            track = fixed_failure(FailureKind::TooShort, TEXT_TOO_SHORT);
        } else {
            track = MeasurementResult::measured(*values);
            track.dual_mono = options.dual_mono && is_mono_layout(layout);
            histories[k]->read_summary(summary);
            histories[k]->set_decoded_length(follower.end_time());
            histories[k]->shrink_to_fit();
            track.history = std::move(histories[k]);
        }
        histories[k].reset();
        track.track = meter + 1;
        track.track_label = track_label(k + 1, count, layout, tracks[k].language);
        file.tracks.push_back(std::move(track));
    }
    return file;
}

}  // namespace

MeasurementResult analyze_audio(const std::string& filepath, const MeasureOptions& options) {
    try {
        if (!is_regular_file_path(filepath)) {
            std::string text(TEXT_FILE_NOT_FOUND);
            text += filepath;
            return MeasurementResult::failed(FailureKind::FileNotFound, std::move(text));
        }
        // ffmpeg would say only that it failed; asked first, the system
        // says why, and the kind lets a later run try again.
        if (reading_is_refused(filepath)) {
            std::string text(TEXT_PERMISSION_DENIED);
            text += filepath;
            return MeasurementResult::failed(FailureKind::PermissionDenied, std::move(text));
        }
        const ThreadCount count = analysis_thread_count();
        const std::string ffmpeg = get_ffmpeg_path();
        const std::string input = path_for_ffmpeg(filepath);
        // The tracks must be known before the one decoding run, whose filter
        // graph holds a meter per track: a run that reads the header first.
        Probed probed = probe(ffmpeg, input, options);
        if (probed.ended) return std::move(*probed.ended);
        if (probed.tracks && probed.tracks->empty())
            return fixed_failure(FailureKind::NoAudio, TEXT_NO_AUDIO);
        if (probed.tracks && probed.tracks->size() > 1)
            return measure_tracks(ffmpeg, input, *probed.tracks, options, count.threads);
        return measure_whole(ffmpeg, input, options, count.threads);
    } catch (const std::bad_alloc&) {
        return MeasurementResult::failed_without_throwing(std::strerror(ENOMEM));
    } catch (const std::exception& e) {
        return MeasurementResult::failed_without_throwing(e.what());
    } catch (...) {
        return MeasurementResult::failed_without_throwing("");
    }
}

}  // namespace quellaro
