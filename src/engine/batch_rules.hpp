// Pure rules of a batch: which paths are accepted, in which order they run,
// when the table starts afresh, and how outcomes and progress read.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement.hpp"
#include "records.hpp"

namespace quellaro {

// Video containers first, then audio formats; the open dialog's pattern
// follows this order.
inline constexpr std::array<std::string_view, 28> MEDIA_EXTENSIONS = {
    ".mp4",  ".mkv",  ".avi", ".mov",  ".wmv", ".flv", ".webm", ".m4v", ".ts",  ".mts",
    ".m2ts", ".vob",  ".mpg", ".mpeg", ".mp3", ".wav", ".flac", ".aac", ".ogg", ".m4a",
    ".wma",  ".aiff", ".aif", ".opus", ".ac3", ".dts", ".ape",  ".wv"};

// "*.mp4 *.mkv ... *.wv": the dialog's "Media files" row.
std::string media_file_pattern();

// The extension of a path's base name, point included, as written; empty
// when the name has no point or only points before its last one.
std::string_view extension_of(std::string_view path);

// Whether the Unicode lower-cased extension is one of the 28.
bool is_supported(std::string_view path);

// Stable order by lower-cased base name, compared by code point.
std::vector<std::string> sort_by_name(std::vector<std::string> paths);

// Drops every repeat of a path (exact text), keeping the first.
std::vector<std::string> without_repeats(const std::vector<std::string>& paths);

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);

// Whether a batch starts a new table: the area holds nothing but white space,
// or exactly the guide (both compared trimmed). A table that merely mentions
// the guide's words is not fresh: its records must survive.
bool is_fresh(std::string_view area_text, std::string_view guide_text);

// The label of a failure's kind, which its cell shows and its record keeps;
// nothing for `Other`, whose own text stands instead.
std::optional<std::string_view> failure_label(FailureKind kind);

// How a failed measurement shows: the cell (starting with a tab) and the text
// kept in the record. Chosen by the kind alone: a label inside a path or a
// tool's message decides nothing.
struct ErrorCell {
    std::string cell;
    std::string record;
};
ErrorCell error_cell(const Failure& failure);

// The record of a handled file; nothing for a stopped one, which stays
// unrecorded like a file never started.
std::optional<ResultRecord> record_for(const std::string& path, const MeasurementResult& result);

// One digit after the point, rounded to nearest with ties to even from the
// exact double, right-aligned in 6 columns; "   N/A" when absent.
std::string format_value(std::optional<double> value);

// The colour tag of each value.
std::string_view lufs_tag(std::optional<double> lufs);
std::string_view tp_tag(std::optional<double> tp);
std::string_view lra_tag(std::optional<double> lra);

// "file" for exactly one, "files" otherwise.
std::string_view file_word(long long count);

// The status texts of a batch.
std::string text_no_supported(int unsupported);
std::string text_processing_first(size_t total, int unsupported);
std::string text_processing(size_t position, size_t total, std::string_view filename);
std::string text_cancelled(size_t processed, size_t total);
std::string text_completed(size_t total, int unsupported);
std::string text_stopped(size_t processed, size_t total, std::string_view reason);

// How a batch ended, decided once where it ends; whoever shows it reads the
// kind, never the text.
struct BatchEnd {
    enum class Kind { Completed, Cancelled, Failed };
    Kind kind = Kind::Completed;
    std::string text;  // the closing status text
};
// Completed when every file was handled (Cancel during the last ones came too
// late to skip any), else cancelled.
BatchEnd batch_end(size_t processed, size_t total, int unsupported);
// The batch stopped for a failure of its own, outside any measurement.
BatchEnd batch_failed(size_t processed, size_t total, std::string_view reason);

inline constexpr std::string_view TEXT_BUSY = "Already processing. Please wait or cancel.";
inline constexpr std::string_view TEXT_NO_FILES = "No files to process";
inline constexpr std::string_view TEXT_CANCELLING = "Cancelling...";

}  // namespace quellaro
