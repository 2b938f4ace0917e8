// What the batch controller shows, and how its worker's steps reach the UI
// thread: the controller knows the window only through these, so a test
// can drive a batch without Tk.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "engine/results_model.hpp"

namespace quellaro {

// Where the worker's steps go: run later on the UI thread, in posting order,
// and dropped, never run, once the view is gone. Called from any thread.
using PostStep = std::function<void(std::function<void()> step)>;

// Every call comes on the UI thread.
class BatchView {
  public:
    virtual ~BatchView() = default;

    virtual void show_status(std::string_view text) = 0;
    // A fraction 0..1 of the running batch.
    virtual void show_progress(double fraction) = 0;
    // The controls while a batch runs, or as they stand between batches.
    virtual void show_batch_controls(bool running) = 0;
    // A new batch's table: afresh (true) when the table holds nothing but
    // the guide, which then goes with every row; else appended below.
    virtual bool begin_table() = 0;
    // The model's rows from `first` on, new: written as a section (under the
    // column titles when `with_header`) and scrolled into view.
    virtual void show_new_rows(size_t first, bool with_header) = 0;
    // An ended file's rows as the model now holds them (a file with several
    // tracks grew into a row per track).
    virtual void show_file_rows(const FileRows& file) = 0;
    // An ended row's cells and verdict, made from its outcome.
    virtual void show_ended_row(const ResultRow& row) = 0;
    virtual void show_batch_ended() = 0;
    virtual void show_cancelling() = 0;
};

}  // namespace quellaro
