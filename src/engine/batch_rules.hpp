// The rules of a batch, the same for both front ends: which paths are
// accepted and in which order they run, what each outcome records, and how
// progress and the end of a batch read.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

// Video containers first, then audio formats; the open dialog's pattern
// follows this order.
inline constexpr std::array<std::string_view, 33> MEDIA_EXTENSIONS = {
    ".mp4", ".mkv", ".avi",  ".mov", ".wmv",  ".flv", ".webm", ".m4v", ".ts",   ".mts", ".m2ts",
    ".vob", ".mpg", ".mpeg", ".mxf", ".3gp",  ".mp3", ".mp2",  ".wav", ".flac", ".aac", ".ogg",
    ".oga", ".m4a", ".mka",  ".wma", ".aiff", ".aif", ".opus", ".ac3", ".dts",  ".ape", ".wv"};

// The extension of a path's base name, point included, as written; empty
// when the name has no point or only points before its last one.
std::string_view extension_of(std::string_view path);

// Whether the Unicode lower-cased extension is one of the 33.
bool is_supported(std::string_view path);

// Stable order by lower-cased base name, compared by code point.
std::vector<std::string> sort_by_name(std::vector<std::string> paths);

// Drops every repeat of a path (exact text), keeping the first.
std::vector<std::string> without_repeats(const std::vector<std::string>& paths);

// A batch as both front ends run it: the supported paths, each once (rows and
// records are kept by path), in name order; and how many were skipped, for
// their extension or, counted by the caller as `skipped`, before they became
// paths (a folder's entries that are no regular files).
struct BatchPlan {
    std::vector<std::string> queue;
    int unsupported = 0;
};
BatchPlan plan_batch(const std::vector<std::string>& paths, int skipped = 0);

// The label of a failure's kind, which its cell shows and its record keeps;
// nothing for `Other`, whose own text stands instead.
std::optional<std::string_view> failure_label(FailureKind kind);

// The text a failed file's record keeps: its kind's label, or for any other
// failure its whole text. Chosen by the kind alone: a label inside a path or
// a tool's message decides nothing.
std::string failure_record_text(const Failure& failure);

// The record of a handled file, or of one track of it (`result` is then
// one of a file's `tracks`: the record's name carries the track, see
// track_file_name); nothing for a stopped one, which stays unrecorded like
// a file never started.
std::optional<ResultRecord> record_for(const std::string& path, const MeasurementResult& result);

// Every record of a handled file: one for a file measured as one, one per
// track, in order, for a file with several; none for a stopped one.
std::vector<ResultRecord> records_for(const std::string& path, const MeasurementResult& result);

// The name of one track of a file, as its record keeps it and the table
// shows it: "film.mkv · 2/3 5.1 eng"; the base name alone for track 0.
std::string track_file_name(std::string_view base, std::string_view track_label);

// Keeps a batch's records in batch order while its files end in any order:
// a file's records are let out once every earlier file has ended.
class RecordOrder {
  public:
    explicit RecordOrder(size_t files = 0) : ended_(files, false) {}
    // File `index` ended, with its records (none when stopped); appends to
    // `into` what now stands in order.
    void ended(size_t index, std::vector<ResultRecord> records, std::vector<ResultRecord>& into);
    void ended(size_t index, std::optional<ResultRecord> record, std::vector<ResultRecord>& into);
    // The batch is over: what is left goes out, files that never ended
    // leaving no record.
    void flush(std::vector<ResultRecord>& into);

  private:
    // Only the records that wait for an earlier file: an archive's million
    // files need no million empty slots.
    std::map<size_t, std::vector<ResultRecord>> waiting_;
    std::vector<bool> ended_;
    size_t next_ = 0;
};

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
