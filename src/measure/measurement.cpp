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

std::string ffmpeg_version() {
    process::Outcome outcome = process::run({get_ffmpeg_path(), "-version"}, {.keep_stdout = true});
    const auto* finished = std::get_if<process::Finished>(&outcome);
    if (!finished || finished->exit_status != 0) return {};
    const std::string_view out = finished->out;
    constexpr std::string_view lead = "ffmpeg version ";
    if (!out.starts_with(lead)) return {};
    const std::string_view rest = out.substr(lead.size());
    return std::string(rest.substr(0, rest.find_first_of(" \r\n")));
}

namespace {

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

struct FollowedRun {
    // The run did not finish (stopped, no ffmpeg, no way to start it): the
    // file's result, whatever else it told.
    std::optional<MeasurementResult> ended;
    int exit_status = 0;  // when it finished
};

// Runs `argv`, its standard error handed to `follower` as it streams and
// `after_piece` called after each piece (it may throw to end the run).
FollowedRun run_followed(const std::vector<std::string>& argv, const MeasureOptions& options,
                         DiagnosticFollower& follower, const std::function<void()>& after_piece) {
    process::RunOptions run;
    run.stop = options.stop;
    run.on_stderr = [&](std::string_view piece) {
        follower.feed(piece);
        if (after_piece) after_piece();
    };
    const process::Outcome outcome = process::run(argv, run);
    FollowedRun followed;
    followed.ended = unfinished(outcome);
    if (followed.ended) return followed;
    follower.finish();
    followed.exit_status = std::get<process::Finished>(outcome).exit_status;
    return followed;
}

struct Probed {
    std::optional<MeasurementResult> ended;  // the probe already decided
    // The audio tracks when the probe could list them; nothing when it
    // could not.
    std::optional<std::vector<AudioTrack>> tracks;
};

// A run that reads the file's header and lists its audio streams, decoding
// nothing. What it prints (the input's tags among it, which may run to
// megabytes) is read as it streams, as the measuring run's is.
Probed probe(const std::string& ffmpeg, const std::string& input, const MeasureOptions& options) {
    const std::string name = listing_name();
    std::vector<std::string> argv = {ffmpeg};
    for (std::string& arg : probe_arguments(input, name)) argv.push_back(std::move(arg));
    DiagnosticFollower follower;
    follower.watch_listing(0, name);
    FollowedRun run = run_followed(argv, options, follower, {});
    Probed probed;
    probed.ended = std::move(run.ended);
    if (!probed.ended && run.exit_status == 0) probed.tracks = follower.listing();
    return probed;
}

// Thrown out of a run's output callback to end the run at once: it lists
// several audio tracks, and measures only one of them.
struct SeveralTracks {};

struct WholeRun {
    // As FollowedRun's.
    std::optional<MeasurementResult> ended;
    // The file measured as one.
    MeasurementResult result;
    // The audio tracks its listing names, when the listing was whole.
    std::optional<std::vector<AudioTrack>> tracks;
};

// The file as one, ffmpeg's own choice of audio track, with the plain
// measuring command as output #0 (what it prints is what a user's own ffmpeg
// command would print); and in the same run, as output #1, the listing of
// every audio track, which ffmpeg prints before it decodes anything. A file
// of one track costs the one run; one of several ends the run as soon as its
// listing is whole.
WholeRun measure_whole(const std::string& ffmpeg, const std::string& input,
                       const MeasureOptions& options, unsigned threads, ProgressReport& progress) {
    // No tags are copied to the output: ffmpeg would print them (their
    // keys as they are, line breaks and all) between the output's header
    // and its stream line, whose sample rate decides whether the meter
    // had a whole block.
    std::vector<std::string> argv = {ffmpeg,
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
    const std::string name = listing_name();
    for (std::string& arg : listing_arguments(name)) argv.push_back(std::move(arg));

    // The diagnostics are read as they stream and only the summary's
    // text is kept, so a day-long recording costs no more memory than a
    // song.
    DiagnosticFollower follower;
    follower.watch_listing(1, name);
    // At most a few kilobytes, whatever the file's length.
    auto history = std::make_shared<LoudnessHistory>();
    follower.keep_history(history.get());
    WholeRun whole;
    FollowedRun run;
    try {
        run = run_followed(argv, options, follower, [&] {
            if (follower.listing() && follower.listing()->size() > 1) throw SeveralTracks{};
            progress.update(follower.fraction());
        });
    } catch (const SeveralTracks&) {
        whole.tracks = follower.listing();
        return whole;
    }
    whole.ended = std::move(run.ended);
    if (whole.ended) return whole;
    whole.tracks = follower.listing();
    // A failed run is believed in nothing it printed: its output may hold
    // a summary line planted through the input's name.
    if (run.exit_status != 0) {
        whole.result = fixed_failure(FailureKind::FfmpegError, TEXT_FFMPEG_ERROR);
        return whole;
    }
    const std::optional<Loudness> values = parse_summary(follower.summary_text());
    // Short of one gating block the meter still prints a summary, with
    // its floor of -70.0 LUFS, which would read as silence; the file is
    // too short to measure. Only the audio the meter took in counts, not
    // the duration the container claims.
    if (!values || !follower.measured_a_block()) {
        whole.result = fixed_failure(FailureKind::TooShort, TEXT_TOO_SHORT);
        return whole;
    }
    whole.result = MeasurementResult::measured(*values);
    whole.result.dual_mono = options.dual_mono && is_mono_layout(follower.channel_layout(0));
    // The file's own stream where the listing names it; the meter ran at
    // the same rate and layout, which its output stream names.
    const AudioTrack* listed =
        whole.tracks && whole.tracks->size() == 1 ? &whole.tracks->front() : nullptr;
    whole.result.codec = listed ? listed->codec : std::string();
    whole.result.sample_rate = listed && listed->rate > 0 ? listed->rate : follower.sample_rate(0);
    whole.result.channel_layout = listed && !listed->layout.empty()
                                      ? listed->layout
                                      : std::string(follower.channel_layout(0));
    history->read_summary(follower.summary_text());
    history->set_decoded_length(follower.end_time());
    history->shrink_to_fit();
    whole.result.history = std::move(history);
    return whole;
}

// Every audio track at once: one decode of the file, a meter per track in
// one filter graph, each meter's output an output stream of its own so that
// ffmpeg names the rate and layout each meter ran at.
MeasurementResult measure_tracks(const std::string& ffmpeg, const std::string& input,
                                 const std::vector<AudioTrack>& tracks,
                                 const MeasureOptions& options, unsigned threads,
                                 ProgressReport& progress) {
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
    FollowedRun run =
        run_followed(argv, options, follower, [&] { progress.update(follower.fraction()); });
    if (run.ended) return std::move(*run.ended);
    progress.done();
    if (run.exit_status != 0) return fixed_failure(FailureKind::FfmpegError, TEXT_FFMPEG_ERROR);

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
            track.codec = tracks[k].codec;
            track.sample_rate = tracks[k].rate > 0 ? tracks[k].rate : follower.sample_rate(meter);
            track.channel_layout = layout;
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
        // One report for every run of the file, so that its fraction never
        // falls.
        ProgressReport progress(options.on_progress);
        WholeRun whole = measure_whole(ffmpeg, input, options, count.threads, progress);
        if (whole.ended) return std::move(*whole.ended);
        std::optional<std::vector<AudioTrack>> tracks = std::move(whole.tracks);
        if (!tracks || tracks->empty()) {
            // The run listed no audio track, or no listing came: it failed
            // (a file without audio fails its output #0) or said nothing of
            // the file's tracks. The header alone tells which; a probe that
            // cannot run (the program ending) leaves the run's own verdict.
            Probed probed = probe(ffmpeg, input, options);
            if (probed.ended && probed.ended->stopped()) return std::move(*probed.ended);
            tracks = std::move(probed.tracks);
            if (tracks && tracks->empty())
                return fixed_failure(FailureKind::NoAudio, TEXT_NO_AUDIO);
        }
        // Never measured as one: a meter per track in one decode.
        if (tracks && tracks->size() > 1)
            return measure_tracks(ffmpeg, input, *tracks, options, count.threads, progress);
        progress.done();
        return std::move(whole.result);
    } catch (const std::bad_alloc&) {
        return MeasurementResult::failed_without_throwing(std::strerror(ENOMEM));
    } catch (const std::exception& e) {
        return MeasurementResult::failed_without_throwing(e.what());
    } catch (...) {
        return MeasurementResult::failed_without_throwing("");
    }
}

}  // namespace quellaro
