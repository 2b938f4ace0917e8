// One handled file, as the batch records it and the export writes it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "measure/measurement.hpp"

namespace quellaro {

// A track's correction (quellaro-scan --correct): the gain its copy got, how
// the copy measured, its verdict, and where the copy is.
struct CorrectionRecord {
    std::optional<double> gain_db;  // absent when no copy was written
    Loudness after;                 // the copy's values; absent without one
    // "Pass", "Fail", or empty for a track without a measured copy.
    std::string verdict;
    // Why: the copy's broken rule (and what limited the gain), "already
    // passing", or why no copy could be made.
    std::string note;
    std::string copy;  // the copy kept under its name; empty when none
    friend bool operator==(const CorrectionRecord&, const CorrectionRecord&) = default;
};

struct ResultRecord {
    ResultRecord() = default;
    // The first six columns' worth, as a measured or failed file gives them.
    ResultRecord(std::string name, std::string path, std::optional<double> integrated_lufs,
                 std::optional<double> true_peak, std::optional<double> lra,
                 std::optional<std::string> error_text)
        : filename(std::move(name)),
          filepath(std::move(path)),
          values{integrated_lufs, true_peak, lra},
          error(std::move(error_text)) {}

    std::string filename;  // base name, untruncated
    std::string filepath;  // the path exactly as received
    Loudness values;       // all absent for a failed file
    // Absent for a measured file; for a failed one the label of its kind, or
    // the whole text of any other failure.
    std::optional<std::string> error;

    // What the meter saw beyond the three values, for delivery targets and
    // the longer CSV: from the loudness history, absent where unknown.
    std::optional<double> max_momentary;   // LUFS
    std::optional<double> max_short_term;  // LUFS
    std::optional<double> length_seconds;  // the audio the meter took in

    // Which of the file's audio tracks: 0 with an empty label for a file
    // measured as one; else its number from 1 and a label such as
    // "2/3 5.1 eng", which `filename` also carries.
    int track = 0;
    std::string track_label;
    // A mono track measured as two loudspeakers play it.
    bool dual_mono = false;

    // The audio's format as the measurement read it (MeasurementResult's):
    // 0 or empty where unknown (and for results a database stored before it
    // kept them).
    std::string codec;
    long sample_rate = 0;  // Hz
    std::string channel_layout;

    // Set only when the run corrects files.
    std::optional<CorrectionRecord> correction;
};

}  // namespace quellaro
