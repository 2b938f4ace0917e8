// The run both programs execute, resolved once from what the command line
// asked for, what the machine allows and (for the window) the saved
// preferences. Each front end parses its command line, resolves the run and
// hands it down; nothing below reads the command line again.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive_options.hpp"
#include "engine/command_line.hpp"
#include "engine/correction.hpp"
#include "engine/job_count.hpp"
#include "engine/settings.hpp"
#include "engine/targets.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

struct ResolvedRun {
    // The files and folders to measure; merge's parts for a merge.
    std::vector<std::string> paths;
    // The delivery target: in the scanner the one verdicts are judged by
    // (--target, or the default one for --check alone; none writes the
    // plain CSV), in the window the one for this run instead of the
    // remembered one (none keeps the remembered one).
    std::optional<Target> target;
    bool check = false;  // the scanner's exit status tells the verdicts
    // What the meter is asked to do, and the key results are kept under.
    MeasureOptions meter;
    std::string meter_key;

    // The scanner's outputs: the CSV's file (none: standard output), the
    // curves' folder, the results database.
    std::optional<std::string> output;
    std::optional<std::string> curves;
    std::optional<std::string> database;
    // Whether the CSV goes to standard output: with -o -, or when no output
    // at all is named (neither -o, --json nor --report).
    bool csv_to_stdout = true;
    // The JSON Lines' and the HTML report's files, "-" for standard output
    // (which then takes nothing else).
    std::optional<std::string> json;
    std::optional<std::string> report;
    // Whether the run keeps each measured track's loudness history: for
    // the curves and for the report's graphs.
    bool keeps_histories() const { return curves || report; }
    // --correct's folder, and how the copies are made.
    std::optional<std::string> correct;
    CorrectionOptions correction;
    bool overwrite = false;
    bool keep_failed = false;

    // The scanner's intake for archives: the list, NUL-separated or not,
    // folders walked whole, the share (from --shard or the environment).
    std::optional<std::string> files_from;
    bool null_separated = false;
    bool recursive = false;
    std::optional<Shard> shard;
    bool retry_failed = false;
    bool verify_content = false;
    bool merge = false;  // `quellaro-scan merge`: paths are the parts

    // Whether the inputs are taken the archive's way: from a list, walked
    // whole, or shared out.
    bool archive_intake() const { return files_from || recursive || shard; }

    // How many files a batch of `files` measures at once: --jobs (or one per
    // logical processor), fitted to the batch and the open-file limit.
    JobCount jobs(size_t files = std::numeric_limits<size_t>::max()) const {
        return fit_job_count(jobs_asked, machine, files);
    }

    unsigned jobs_asked = 0;  // --jobs; 0 when not given
    MachineAllows machine;
};

// The scanner's run, or the problem (a usage error, without the program's
// name) that keeps it from being one.
struct ScanRunResolution {
    std::optional<ResolvedRun> run;
    std::string problem;
};

// `line` is a Run; `environment` answers --shard-from-env's variables.
ScanRunResolution resolve_scan_run(const CommandLine& line, MachineAllows machine,
                                   const EnvironmentLookup& environment);

// The window's run: `saved` gives the custom values "--target custom" names
// and the meter's dual mono.
ResolvedRun resolve_window_run(const CommandLine& line, MachineAllows machine,
                               const Settings& saved);

}  // namespace quellaro
