#include "engine/correction.hpp"

#include <cmath>
#include <filesystem>

#include "base/paths.hpp"
#include "base/text_join.hpp"
#include "engine/batch_rules.hpp"
#include "measure/corrected_copy.hpp"

namespace quellaro {

namespace {

// As the verdict compares: a value on its limit is inside it.
constexpr double SLACK = 1e-9;

// ffmpeg's resampling back from four times the rate overshoots the
// limiter's level by up to about 0.2 dB between samples (measured on this
// ffmpeg with clicks on a tone); the meter reads one decimal.
constexpr double LIMITER_MARGIN_DB = 0.3;

// What a second lossy copy keeps under the ceiling, since its encoder's
// overshoot differs a little from the first's.
constexpr double LOSSY_PEAK_MARGIN_DB = 0.1;

// A gain this small leaves the track as the meter reads it.
constexpr double NO_GAIN_DB = 0.05;

// The meter's floor: a track at it is silence, which no gain lifts.
constexpr double SILENCE_LUFS = -69.95;

TrackPlan cannot(std::string why) {
    TrackPlan plan;
    plan.action = TrackPlan::Action::cannot;
    plan.why = std::move(why);
    return plan;
}

}  // namespace

double target_centre(const Target& target) {
    if (target.integrated_centre) return *target.integrated_centre;
    return (target.integrated_low + target.integrated_high) / 2;
}

double limiter_level(const Target& target) {
    return target.true_peak_max - LIMITER_MARGIN_DB;
}

TrackPlan plan_track(const Target& target, const ResultRecord& record,
                     const CorrectionOptions& options) {
    if (record.error || !record.values.integrated_lufs)
        return cannot("not measured" + (record.error ? ": " + *record.error : std::string()));
    const double lufs = *record.values.integrated_lufs;
    const std::optional<double> peak = record.values.true_peak;
    const std::optional<Verdict> verdict = judge(target, record);
    if (verdict && verdict->pass && !options.all) return {};
    if (lufs <= SILENCE_LUFS) return cannot("silence: no gain makes it pass");
    const bool loudness_fails =
        lufs > target.integrated_high + SLACK || lufs < target.integrated_low - SLACK;
    const bool peak_fails = peak && *peak > target.true_peak_max + SLACK;
    TrackPlan plan;
    plan.action = TrackPlan::Action::gain;
    if (loudness_fails || options.all) {
        plan.gain_db = target_centre(target) - lufs;
        if (peak && *peak + plan.gain_db > target.true_peak_max + SLACK) {
            if (options.limit) {
                plan.limiter = true;
            } else {
                plan.gain_db = target.true_peak_max - *peak;
                plan.peak_limited = true;
            }
        }
    } else if (peak_fails) {
        plan.gain_db = target.true_peak_max - *peak;
    } else {
        // Short-term, momentary or loudness range over: a gain moves the
        // integrated loudness with them, or (the range) nothing at all.
        return cannot("a gain cannot correct it: " + (verdict ? verdict->reason : std::string()));
    }
    if (std::abs(plan.gain_db) < NO_GAIN_DB && !plan.limiter) return {};
    return plan;
}

bool is_folder_of(const FileIdentity& folder, const std::string& input) {
    std::filesystem::path parent = path_from_utf8(input).parent_path();
    if (parent.empty()) parent = ".";
    return file_identity(utf8_from_path(parent)) == folder;
}

void CorrectionTally::add(CorrectionState state) {
    switch (state) {
        case CorrectionState::corrected:
            ++corrected;
            break;
        case CorrectionState::already_passing:
            ++already_passing;
            break;
        case CorrectionState::not_corrected:
            ++not_corrected;
            break;
    }
}

std::string correction_request(const Target& target, const CorrectionOptions& options,
                               const std::string& folder) {
    return join_text({target_record_name(target), "\n", options.limit ? "limiter" : "gain", "\n",
                      options.all ? "every file" : "failing files", "\n", folder});
}

std::string correction_tally_text(const CorrectionTally& tally) {
    return std::to_string(tally.corrected) + " corrected, " +
           std::to_string(tally.already_passing) + " already passing, " +
           std::to_string(tally.not_corrected) + " could not be corrected";
}

namespace {

FileCorrection not_corrected(size_t tracks, const std::string& why) {
    FileCorrection file;
    file.state = CorrectionState::not_corrected;
    file.tracks.assign(tracks, CorrectionRecord{});
    for (CorrectionRecord& track : file.tracks) track.note = why;
    return file;
}

FileCorrection stopped_file() {
    FileCorrection file;
    file.state = CorrectionState::not_corrected;
    file.stopped = true;
    return file;
}

// The copy's records, one per track as the original's.
std::vector<ResultRecord> copy_records(const std::string& temporary, size_t tracks,
                                       const CorrectionSettings& settings, bool& stopped) {
    MeasureOptions meter = settings.meter;
    meter.on_progress = {};
    meter.stop = settings.stop;
    const MeasurementResult measured = analyze_audio(temporary, meter);
    stopped = measured.stopped();
    std::vector<ResultRecord> records = records_for(temporary, measured);
    if (records.size() != tracks) records.clear();
    return records;
}

}  // namespace

namespace {

// correct_file's work; `temporary` names the copy while it is unproved, for
// the caller to remove should anything throw.
FileCorrection correct_file_or_throw(const std::vector<ResultRecord>& records,
                                     const CorrectionSettings& settings, std::string& temporary) {
    const size_t count = records.size();
    if (count == 0) return {};
    std::vector<TrackPlan> plans;
    plans.reserve(count);
    for (const ResultRecord& record : records)
        plans.push_back(plan_track(settings.target, record, settings.options));
    bool any_gain = false;
    for (size_t k = 0; k < count; ++k) {
        if (plans[k].action == TrackPlan::Action::cannot) {
            FileCorrection file = not_corrected(count, {});
            for (size_t j = 0; j < count; ++j)
                file.tracks[j].note = plans[j].action == TrackPlan::Action::cannot
                                          ? "not corrected: " + plans[j].why
                                          : "not corrected: another track of the file cannot be";
            return file;
        }
        any_gain = any_gain || plans[k].action == TrackPlan::Action::gain;
    }
    if (!any_gain) {
        FileCorrection file;
        file.tracks.assign(count, CorrectionRecord{});
        for (CorrectionRecord& track : file.tracks) track.note = "already passing";
        return file;
    }

    const std::string& path = records.front().filepath;
    const std::string name(last_component(path));
    const std::string final_path = join_path(settings.folder, name);
    // Found before anything is written: the checks again as it takes its
    // name, since the folder may change meanwhile.
    if (const std::optional<FileIdentity> there = file_identity(final_path))
        for (const FileIdentity& input : settings.inputs)
            if (*there == input)
                return not_corrected(
                    count, "not corrected: the copy would overwrite an input file: " + final_path);
    std::error_code ec;
    if (!settings.overwrite &&
        std::filesystem::exists(std::filesystem::symlink_status(path_from_utf8(final_path), ec)))
        return not_corrected(count, "not corrected: a file of that name is already there: " +
                                        final_path + " (left as it is)");

    CopyRequest request;
    request.input = path;
    request.folder = settings.folder;
    request.name = name;
    request.stop = settings.stop;
    std::vector<double> gains(count, 0.0);
    for (size_t k = 0; k < count; ++k) {
        if (plans[k].action != TrackPlan::Action::gain) {
            request.tracks.emplace_back();
            continue;
        }
        gains[k] = plans[k].gain_db;
        TrackChange change;
        change.gain_db = plans[k].gain_db;
        if (plans[k].limiter) change.limit_dbtp = limiter_level(settings.target);
        request.tracks.emplace_back(change);
    }

    // A lossy encoder moves the level by a few tenths beyond the gain (LAME
    // takes about 0.5 LU off a tone) and may lift the true peak past what
    // the gain put there; the copy shows by how much, and a second copy,
    // its gain set by the first copy's error, takes that off.
    std::vector<ResultRecord> after;
    std::vector<std::optional<Verdict>> verdicts;
    WrittenCopy written;
    for (int attempt = 0; attempt < 2; ++attempt) {
        written = write_corrected_copy(request);
        temporary = written.temporary;
        if (settings.stop && settings.stop->stopped()) {
            discard_copy(written.temporary);
            return stopped_file();
        }
        if (written.failure) return not_corrected(count, "not corrected: " + *written.failure);
        bool stopped = false;
        after = copy_records(written.temporary, count, settings, stopped);
        if (stopped) {
            discard_copy(written.temporary);
            return stopped_file();
        }
        if (after.empty()) {
            discard_copy(written.temporary);
            return not_corrected(count, "not corrected: the copy could not be measured");
        }
        verdicts.clear();
        bool retry = false;
        for (size_t k = 0; k < count; ++k) {
            verdicts.push_back(judge(settings.target, after[k]));
            const bool lossy =
                k < written.formats.size() && is_lossy_codec(written.formats[k].codec);
            if (attempt > 0 || !request.tracks[k] || !lossy || after[k].error ||
                !after[k].values.integrated_lufs || !records[k].values.integrated_lufs)
                continue;
            const double planned = *records[k].values.integrated_lufs + gains[k];
            double step = planned - *after[k].values.integrated_lufs;
            const std::optional<double>& peak = after[k].values.true_peak;
            if (!plans[k].limiter && peak && *peak + step > settings.target.true_peak_max + SLACK) {
                step = settings.target.true_peak_max - *peak - LOSSY_PEAK_MARGIN_DB;
                plans[k].peak_limited = true;
            }
            if (std::abs(step) < NO_GAIN_DB) continue;
            request.tracks[k]->gain_db += step;
            gains[k] += step;
            retry = true;
        }
        if (!retry) break;
        discard_copy(written.temporary);
    }

    FileCorrection file;
    file.tracks.assign(count, CorrectionRecord{});
    bool all_pass = true;
    std::string first_reason;
    for (size_t k = 0; k < count; ++k) {
        CorrectionRecord& track = file.tracks[k];
        if (request.tracks[k]) track.gain_db = gains[k];
        track.after = after[k].values;
        if (after[k].error) {
            track.note = "the copy could not be measured: " + *after[k].error;
            all_pass = false;
        } else if (const std::optional<Verdict>& verdict = verdicts[k]) {
            track.verdict = verdict->pass ? "Pass" : "Fail";
            if (!verdict->pass) {
                track.note = verdict->reason;
                if (plans[k].peak_limited && verdict->reason.ends_with("too quiet"))
                    track.note += ": true peak limits the gain";
                all_pass = false;
            } else if (plans[k].peak_limited) {
                track.note = "true peak limits the gain";
            }
        }
        if (first_reason.empty() && !track.note.empty() && track.verdict != "Pass")
            first_reason = track.note;
    }
    if (!all_pass && !settings.keep_failed) {
        discard_copy(written.temporary);
        file.state = CorrectionState::not_corrected;
        for (CorrectionRecord& track : file.tracks)
            track.note = "copy removed: " + (track.note.empty() ? first_reason : track.note);
        return file;
    }
    if (std::optional<std::string> failure =
            publish_copy(written.temporary, final_path, settings.overwrite, settings.inputs)) {
        file.state = CorrectionState::not_corrected;
        for (CorrectionRecord& track : file.tracks) track.note = "not corrected: " + *failure;
        return file;
    }
    temporary.clear();
    file.state = all_pass ? CorrectionState::corrected : CorrectionState::not_corrected;
    for (CorrectionRecord& track : file.tracks) track.copy = final_path;
    return file;
}

}  // namespace

FileCorrection correct_file(const std::vector<ResultRecord>& records,
                            const CorrectionSettings& settings) {
    // A failure of the program's own (memory, the file system's library)
    // must still read as "not corrected": a default outcome would say
    // "already passing".
    std::string temporary;
    try {
        return correct_file_or_throw(records, settings, temporary);
    } catch (const std::exception& e) {
        discard_copy(temporary);
        return not_corrected(records.size(), join_text({"not corrected: ", e.what()}));
    } catch (...) {
        discard_copy(temporary);
        return not_corrected(records.size(), "not corrected: unknown failure");
    }
}

}  // namespace quellaro
