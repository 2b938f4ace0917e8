// Correcting a file that fails its delivery target: the plan (one linear
// gain per audio track, from the measurement the batch already holds), the
// copy written with it (measure/corrected_copy), and the proof: the copy
// measured by the same meter, every track, and judged before it takes its
// name. No window here, so both front ends correct alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "engine/records.hpp"
#include "engine/targets.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"

namespace quellaro {

struct CorrectionOptions {
    // Where the gain would lift the true peak over the ceiling: a true-peak
    // limiter after the full gain, instead of a gain lowered to the ceiling.
    bool limit = false;
    // Every measured track to the target's centre, passing or not.
    bool all = false;
};

// What one audio track gets.
struct TrackPlan {
    enum class Action {
        keep,    // copied bit for bit: it passes (or is at the centre already)
        gain,    // gain_db, and the limiter when `limiter`
        cannot,  // no gain makes it pass; `why` says so
    };
    Action action = Action::keep;
    double gain_db = 0;
    bool peak_limited = false;  // the gain was lowered so the true peak sits at the ceiling
    bool limiter = false;
    std::string why;  // for cannot
    friend bool operator==(const TrackPlan&, const TrackPlan&) = default;
};

// The target's centre: its stated value, or the middle of its band.
double target_centre(const Target& target);

// The plan for one measured track (a record), against the target.
TrackPlan plan_track(const Target& target, const ResultRecord& record,
                     const CorrectionOptions& options);

// The level the limiter holds, below the ceiling by what the resampling
// back from four times the rate may add between samples.
double limiter_level(const Target& target);

// How a file's correction ended.
enum class CorrectionState {
    already_passing,  // nothing to change: no copy written
    corrected,        // a copy written, measured and passing, under its name
    not_corrected,    // no copy, or one that did not pass (kept with keep_failed)
};

struct CorrectionSettings {
    Target target;
    CorrectionOptions options;
    std::string folder;  // where copies go
    bool overwrite = false;
    bool keep_failed = false;
    MeasureOptions meter;  // the measurement's own options (dual mono)
    // Files no copy may land on: every input, by identity.
    std::vector<FileIdentity> inputs;
    process::StopSignal* stop = nullptr;
};

struct FileCorrection {
    CorrectionState state = CorrectionState::already_passing;
    // Per record of the file (its tracks, in order): what it got and how
    // its copy measured; the file's reason when not corrected.
    std::vector<CorrectionRecord> tracks;
    bool stopped = false;  // ended by the stop signal: no record to keep
};

// Corrects one file from its records (one, or one per audio track, in the
// file's order, all of the same path): plans, writes the copy under a
// temporary name in the folder, measures it, judges every track, and names
// it only when it passes. The copy's name is the original's own; a name
// already used in the folder is left alone unless `overwrite`, and no copy
// ever lands on an input.
// Never throws: a failure of its own is the file's "not corrected" reason.
FileCorrection correct_file(const std::vector<ResultRecord>& records,
                            const CorrectionSettings& settings);

// What a run asks of its corrections, kept with each in the results
// database: the target (a custom one with its values), the method and the
// folder. A stored correction answers only the same request.
std::string correction_request(const Target& target, const CorrectionOptions& options,
                               const std::string& folder);

// Whether `input`'s folder is `folder` (by identity, so another spelling or
// a link counts; a bare name's folder is the working folder). Each copy
// takes its original's name, so an input's own folder takes no copies.
bool is_folder_of(const FileIdentity& folder, const std::string& input);

// The closing words: "3 corrected, 5 already passing, 1 could not be
// corrected".
struct CorrectionTally {
    size_t corrected = 0;
    size_t already_passing = 0;
    size_t not_corrected = 0;
    void add(CorrectionState state);
};
std::string correction_tally_text(const CorrectionTally& tally);

}  // namespace quellaro
