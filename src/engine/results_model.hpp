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

// The stripes alternate from the first row of a table on, across sections.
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
    std::optional<MeasurementResult> outcome;

    // The record Export writes: measured and failed files only; a stopped
    // file stays unrecorded like one never started.
    std::optional<ResultRecord> record() const;
    // Why the row has no graph: its failure's whole text; empty otherwise.
    std::string failure_text() const;
    bool ended() const { return outcome.has_value(); }
};

class ResultsModel {
  public:
    // Appends a batch's rows in its order, as a new section; returns the
    // index of its first row.
    size_t add_batch(const std::vector<std::string>& paths);
    // The table wrote rows [first, size()) on consecutive lines from `line`.
    void place(size_t first, int line);
    // File `row`'s measurement began.
    void started(size_t row);
    // File `row` ended, in any order among its batch's files.
    const ResultRow& ended(size_t row, MeasurementResult result);
    // The batch is over: its rows that never ended were never measured.
    void batch_over();
    // Clear, or a table that starts afresh.
    void clear() { rows_.clear(); }

    const std::vector<ResultRow>& rows() const { return rows_; }
    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const ResultRow& operator[](size_t row) const { return rows_[row]; }

    // The row the table shows on `line`.
    std::optional<size_t> at_line(int line) const;
    // The newest row of the path (the same path may stand in two sections).
    const ResultRow* find(std::string_view path) const;

    // Export's records, in table order however the files ended.
    std::vector<ResultRecord> records() const;
    bool has_records() const;

  private:
    std::vector<ResultRow> rows_;
};

}  // namespace quellaro
