// quellaro-scan --curves DIR: each measured file's loudness over time as a
// small CSV of its own, for scripts that plot or check it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measure/loudness_history.hpp"

namespace quellaro {

// The bins, one line each after a header: start and end time in seconds
// (three decimals), lowest and highest short-term and highest momentary
// loudness in LUFS (one decimal, empty where the bin has none). CR LF line
// ends, as the main CSV has.
std::string curve_csv_text(const LoudnessHistory& history);

// Makes the folder, with its parents, when it is missing; the failure's
// words, or nothing.
std::optional<std::string> prepare_curves_folder(const std::string& folder);

struct CurveFile {
    std::string path;  // the measured file
    std::shared_ptr<const LoudnessHistory> history;
};

// Writes a CSV per file in `folder`, named after it: its base name and
// ".csv" ("song.wav.csv"); a later file of the same name, whatever the case
// of its letters, gets "-2", "-3"... before ".csv". A name that would land
// on one of `untouchable` (the inputs, the main CSV) is passed over for the
// next. Returns "<file>: <failure>" for the first file that cannot be
// written, or nothing.
std::optional<std::string> write_curves(const std::string& folder,
                                        const std::vector<CurveFile>& files,
                                        const std::vector<std::string>& untouchable);

}  // namespace quellaro
