// The results as the window holds them: one record per table row, in table
// order, with its file, its place in its batch, its section and stripe, its
// state and, once its file ended, the typed outcome with the loudness
// history. The table, the graph panel and Export all read this one list;
// nothing else keeps rows. Tk-free, so its rules are tested without a window.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

enum class RowState {
    Waiting,      // in a running batch, not started yet
    Measuring,    // its measurement runs
    Measured,     // values (each possibly absent)
    Failed,       // a failure of its own
    Stopped,      // Cancel stopped its measurement
    NotMeasured,  // its batch ended before it started
};

// The stripes alternate file by file from the first row of a table on,
// across sections; the track rows of one file share its stripe.
enum class Stripe { Odd, Even };

struct ResultRow {
    std::string path;        // exactly as received
    size_t batch_index = 0;  // its place in its batch's order
    int section = 0;         // 0 for the table's first batch, one more per appended batch
    Stripe stripe = Stripe::Odd;
    int line = 0;  // where the table shows it; 0 until the table wrote it
    RowState state = RowState::Waiting;
    // How its file ended (Measured, Failed or Stopped). Failed and stopped
    // files keep neither values nor history, whatever the measurement carried.
    // A track row holds its track's own outcome (with `track` and
    // `track_label` set, and no `tracks` of its own).
    std::optional<MeasurementResult> outcome;
    // What "Correct..." made of its track: the copy's gain, values, verdict
    // and where it went, or why there is none; judged against the target
    // named `correction_target` (the target chosen when it ran), which a
    // later choice of target leaves as it was.
    std::optional<CorrectionRecord> correction;
    std::string correction_target;

    // Which audio track of its file the row shows: 0 while its file has not
    // ended and for a file measured as one, else 1..N.
    int track() const { return outcome ? outcome->track : 0; }
    // The row's name, untruncated: the file's base name, and for a track
    // " · " and its label ("film.mkv · 2/3 5.1(side) eng").
    std::string name() const;
    // The name as the table's name column shows it (within
    // MAX_FILENAME_WIDTH columns, the track's label kept whole).
    std::string shown_name() const;

    // The record Export writes: measured and failed files only; a stopped
    // file stays unrecorded like one never started. It carries the row's
    // correction, if any.
    std::optional<ResultRecord> record() const;
    // Why the row has no graph: its failure's whole text; empty otherwise.
    std::string failure_text() const;
    bool ended() const { return outcome.has_value(); }
};

// The rows one file stands on: [first, first + count).
struct FileRows {
    size_t first = 0;
    size_t count = 0;
};

// Files and rows: add_batch gives each file one row, and numbers it
// `first + its place in the batch`; started() and ended() take a file by
// that number, whatever rows earlier files of the batch have grown into
// since. A file with several audio tracks becomes one row per track when it
// ends with its tracks' outcomes: its own row shows the first track, and
// the others are inserted right after it, so every later row's index moves
// down by as many (file_rows() tells where a file stands now). A file that
// fails or is stopped as a whole (Cancel, closing) keeps its one row, with
// no values. A file with one track keeps its one row, its only change the
// values.
class ResultsModel {
  public:
    // Appends a batch's rows in its order, as a new section; returns the
    // index of its first row, which is also its number.
    size_t add_batch(const std::vector<std::string>& paths);
    // The table wrote rows [first, size()) on consecutive lines from `line`.
    void place(size_t first, int line);
    // File number `row`'s measurement began.
    void started(size_t row);
    // File number `row` ended, in any order among its batch's files; returns
    // its (first) row. When it grows into rows for its tracks, the new rows
    // get the lines right below the file's own, and every later placed row
    // moves down by as many lines: the table inserts that many lines below
    // the file's line to match (rows not yet placed stay at line 0).
    const ResultRow& ended(size_t row, MeasurementResult result);
    // Where file number `row` stands now: one row, or one per track once it
    // ended with several.
    FileRows file_rows(size_t row) const;
    // The rows of the file that row `index` (an index into rows()) belongs to.
    FileRows file_at(size_t index) const;
    // The corrections of the file whose rows begin at `first`, one per
    // track in the file's order, judged against `target_name`; false (and
    // nothing kept) when those rows are no longer that file's.
    bool set_corrections(size_t first, std::string_view path,
                         const std::vector<CorrectionRecord>& tracks,
                         const std::string& target_name);
    // The batch is over: its rows that never ended were never measured.
    void batch_over();
    // Clear, or a table that starts afresh.
    void clear() {
        rows_.clear();
        batch_first_ = 0;
    }

    const std::vector<ResultRow>& rows() const { return rows_; }
    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const ResultRow& operator[](size_t row) const { return rows_[row]; }

    // The row the table shows on `line`.
    std::optional<size_t> at_line(int line) const;
    // The newest file's (first) row of the path (the same path may stand in
    // two sections).
    const ResultRow* find(std::string_view path) const;

    // Export's records, in table order however the files ended.
    std::vector<ResultRecord> records() const;
    bool has_records() const;

  private:
    // The row index of file number `row`.
    size_t index_of(size_t row) const;

    std::vector<ResultRow> rows_;
    size_t batch_first_ = 0;  // the newest batch's first row
};

}  // namespace quellaro
