// The loudness graph of the selected row: a panel below the table that
// opens when a row is picked (a click, or Enter after Up/Down), drawn on a
// Tk canvas from the row's loudness history. The geometry (scales, ticks,
// what the cursor reads) is Tk-free, in engine/loudness_graph.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/tk.hpp"
#include "engine/loudness_graph.hpp"
#include "engine/results_model.hpp"
#include "measure/loudness_history.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

class ResultsTable;

class GraphPanel {
  public:
    // Binds the table's clicks and keys; builds nothing visible until a row
    // is first opened, so a window whose rows are never opened shows no panel.
    // The panel goes into `parent`, below the table; `batch_running` tells
    // whether a row without an outcome may still get one.
    GraphPanel(ResultsTable& table, std::string parent, std::function<bool()> batch_running);
    ~GraphPanel();
    GraphPanel(const GraphPanel&) = delete;
    GraphPanel& operator=(const GraphPanel&) = delete;

    // The file of the row on `line` ended (the model holds its outcome and
    // its cells are written already).
    void row_ended(int line);
    // `count` lines went in below `line` (a file grew into a row per track):
    // a selection further down moves with its row.
    void lines_inserted(int line, int count);
    // The batch is over: rows still without an outcome were never measured.
    void batch_ended();
    // Clear, or a table that starts afresh: the model's rows are gone, and
    // so go the selection and the panel.
    void forget_rows();

    // Selects the row on `line` (false when no row is there); with `open`,
    // the panel opens to show it.
    bool select_line(int line, bool open);
    // Moves the selection by one row down (+1) or up (-1), skipping the lines
    // that are no rows; with no selection, Down takes the first row and Up
    // the last. False when there is no row at all.
    bool move_selection(int step);
    std::optional<int> selected_line() const { return selected_; }
    void open();
    void close();
    bool is_open() const { return open_; }

    // The pointer at (x, y) of the canvas: the readout and the cursor line
    // follow it inside the plot, and hide outside it.
    void pointer_at(double x, double y);
    void pointer_left();

    // Draws the selected row's graph at the canvas's present size.
    void redraw();

    // What the drawing used, for reading its items back.
    const std::string& frame() const { return frame_; }
    const std::string& canvas() const { return canvas_; }
    const PlotArea& plot() const { return plot_; }
    // How many times the graph was drawn in full.
    long redraws() const { return redraws_; }

  private:
    // The rows are the table's; the panel keeps no list of its own, only
    // which line is selected.
    using Row = ResultRow;

    void build();
    void on_click(int x, int y);
    void on_configure();
    void mark_selected();
    void show_caption();
    const Row* selected_row() const;
    // Draws the info column and returns the plot's right edge.
    double draw_info(const Row& row, const LoudnessHistory& history, int width);
    void draw_plot(const Row& row, const LoudnessHistory& history);
    void draw_reason(const std::string& text, int width, int height);
    std::string reason_of(const Row& row) const;

    ResultsTable& table_;
    tk::Interp& tcl_;
    const std::string parent_;
    const std::function<bool()> batch_running_;
    tk::Commands commands_;
    // The redraw after a resize, coalesced; closed with the panel.
    tk::Poster later_;
    bool built_ = false;
    bool open_ = false;
    bool redraw_pending_ = false;
    std::string caption_;
    std::string frame_, canvas_, close_btn_;
    const ResultsModel& rows_;
    std::optional<int> selected_;
    PlotArea plot_;
    bool plot_shown_ = false;
    int drawn_width_ = 0, drawn_height_ = 0;
    long redraws_ = 0;
};

}  // namespace quellaro
