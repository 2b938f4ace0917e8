// The report to hand on: one self-contained HTML page for a batch (its
// style and its graphs inside, no script, nothing fetched), with the target,
// a summary and per file and track the values against their limits, the
// verdict in words and the loudness over time. Tk-free, so quellaro-scan
// writes it and the window can hand it the records and histories it holds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"
#include "engine/targets.hpp"
#include "measure/loudness_history.hpp"

namespace quellaro {

// Beyond this many passing tracks, a passing file gets a row of the closing
// table instead of a section with its graph: a report of a whole archive
// still opens in a browser. Failing and unmeasured tracks get their section
// up to REPORT_FAILING_SECTIONS, with a graph for the first
// REPORT_FAILING_GRAPHS failing ones; the files after those are rows of the
// table too.
inline constexpr size_t REPORT_PASSING_SECTIONS = 500;
inline constexpr size_t REPORT_FAILING_GRAPHS = 1000;
inline constexpr size_t REPORT_FAILING_SECTIONS = 2000;
// A graph's line takes the history's bins together into at most this many
// steps, one per 4 pixels or so, each drawn by its two ends.
inline constexpr size_t REPORT_GRAPH_POINTS = 160;

struct ReportInput {
    // In batch order; a file's tracks next to each other.
    std::vector<ResultRecord> records;
    // One per record, in the same order; null where none was kept.
    std::vector<std::shared_ptr<const LoudnessHistory>> histories;
    Target target;
    bool dual_mono = false;
    std::string program_version;  // "quellaro-scan 0.1.0"
    std::string ffmpeg_version;   // as ffmpeg names itself; empty when unknown
    std::string written_at;       // "2026-12-18 08:50:12 +0100"
};

std::string report_html_text(const ReportInput& input);

// Text as HTML shows it, never as markup: the five characters that mean
// something escaped, each invalid UTF-8 sequence as U+FFFD, and control
// characters as their visible pictures (U+2400...) or "\u0085".
std::string html_text(std::string_view text);

// "2026-12-18 08:50:12 +0100" for the local time now.
std::string report_time_now();

}  // namespace quellaro
