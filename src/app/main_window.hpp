// The window: the row of buttons, the target bar below it, the results
// table, the graph panel and the status bar, laid out and wired here; each
// component owns its widgets and state. What they show comes from the
// results model, which the batch controller fills through the window, its
// view. Drops are in drop.cpp, the export in export.cpp and "Correct..." in
// correct.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/batch_controller.hpp"
#include "app/batch_view.hpp"
#include "app/display_scale.hpp"
#include "app/graph_panel.hpp"
#include "app/results_table.hpp"
#include "app/status_bar.hpp"
#include "app/target_bar.hpp"
#include "app/tk.hpp"
#include "engine/batch_runner.hpp"
#include "engine/correction.hpp"
#include "engine/records.hpp"
#include "engine/results_model.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"

namespace quellaro {

// Tries to load tkdnd into interp and tells whether drops can be taken; on
// Windows, where drops come through OLE, they always can.
bool load_dnd(tk::Interp& interp);
// What load_dnd last decided (false before it ran).
bool dnd_loaded();

class MainWindow : public BatchView {
  public:
    // `takes_drops`: whether the window takes drops (tkdnd loaded at start,
    // or Windows' own drops); decided before the window is built, and kept.
    MainWindow(tk::Interp& interp, std::string root, bool takes_drops = dnd_loaded());
    // Drops whatever the batch still posts and stops a running batch (as
    // its controller goes); each component deletes the Tcl commands it
    // made, so no binding left behind can reach it.
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The components.
    ResultsTable& table() { return *table_; }
    const ResultsTable& table() const { return *table_; }
    TargetBar& target_bar() { return *target_bar_; }
    const TargetBar& target_bar() const { return *target_bar_; }
    StatusBar& status_bar() { return *status_bar_; }
    const StatusBar& status_bar() const { return *status_bar_; }
    GraphPanel& graph_panel() { return *graph_; }

    // The rows of the table, their outcomes and Export's records.
    const ResultsModel& results() const { return results_; }
    // The model that the table shows, for a program that fills the table
    // as a batch would (tests, benchmarks); the batch's own is results().
    ResultsModel& model_for_driving() { return results_; }

    // The batch (batch_controller.cpp), started and stopped from here.
    void select_files();
    // `skipped_entries`: entries of dropped folders that were no files,
    // counted with the unsupported files.
    void process_files(const std::vector<std::string>& files, int skipped_entries = 0);
    void cancel_processing();
    void clear_output();
    BatchController& batch() { return batch_; }
    const BatchController& batch() const { return batch_; }
    // The status text, set from any thread: posted to the UI thread.
    void update_status(const std::string& text);

    // What the batch shows in the window (UI thread): see BatchView.
    void show_status(std::string_view text) override { status_bar_->set_status(text); }
    void show_progress(double fraction) override { status_bar_->set_progress(fraction); }
    void show_batch_controls(bool running) override;
    bool begin_table() override;
    void show_new_rows(size_t first, bool with_header) override;
    void show_file_rows(const FileRows& file) override;
    // An ended file's row: its cells and verdict, and the graph when it
    // shows that row.
    void show_ended_row(const ResultRow& row) override;
    void show_batch_ended() override;
    void show_cancelling() override;

    bool takes_drops() const { return takes_drops_; }

    // Drops (drop.cpp)
    void on_drop(const std::string& payload);
    // Paths that a drop brought as a list (a native drop target decodes its
    // own format): the same intake as a tkdnd drop, refusal while a batch
    // runs included.
    void on_dropped_paths(const std::vector<std::string>& paths);
    void restore_processing_status();
    // Files and folders named outside a drop (the command line, a file
    // manager's "Open With"), taken exactly as if they had been dropped.
    void open_paths(const std::vector<std::string>& paths);

    // Export (export.cpp)
    void export_csv();

    // "Correct..." (correct.cpp): a corrected copy of each file with a
    // failing row (of the selected row's file alone when the graph panel is
    // open on a failing row) into the folder ask_folder gives, against the
    // chosen target, up to the batch's job count at once. Each row keeps
    // its track's correction; Cancel stops it with no partial copy left.
    void correct_files();
    bool correcting() const { return correction_.running; }

    // How many files a batch measures at once: one per logical processor
    // unless the command line says otherwise. Sets the thread label to tell
    // it.
    void use_jobs(unsigned n);

    // What programs that drive the window (the screenshot, the benchmarks)
    // read of it; the state itself belongs to the UI thread alone.
    struct View {
        const BatchController& batch;
        const ResultsModel& results;
        const std::string& result_text;
        const std::string& progress_bar;
    };
    View view() const {
        return {batch_, results_, table_->widgets().text, status_bar_->widgets().progress_bar};
    }

    // The Tcl variable that the save dialog's file type sets, and the types
    // that export the CSV with verdicts and the HTML report (any other: the
    // plain CSV).
    static constexpr std::string_view EXPORT_TYPE_VAR = "::quellaro::export_type";
    static constexpr std::string_view EXPORT_TYPE_VERDICTS = "CSV with verdicts";
    static constexpr std::string_view EXPORT_TYPE_REPORT = "Report (HTML)";

    // The dialogs, replaceable so tests can answer them without a person.
    // ask_open_files returns the chosen paths (empty when cancelled);
    // ask_save_file gets the proposed name and returns a path or "".
    std::function<std::vector<std::string>()> ask_open_files;
    std::function<std::string(const std::string& initial_name)> ask_save_file;
    // "Correct..."'s folder for the copies, or "" when cancelled.
    std::function<std::string()> ask_folder;
    // How the batch measures one file: analyze_audio, unless a test needs
    // a failure that analyze_audio never shows.
    MeasureFn measure_file = [](const std::string& path, const MeasureOptions& options) {
        return analyze_audio(path, options);
    };

    // Re-applies every pixel figure of the window at a new scale (the
    // window moved to a monitor of another scale).
    void apply_scale(DisplayScale new_scale);

    // The path names of the window's own widgets, fixed once it is built;
    // the components name theirs.
    struct Widgets {
        std::string main_frame, top_frame, select_btn, clear_btn, export_btn, correct_btn,
            thread_label;
    };
    const Widgets& widgets() const { return widgets_; }
    // The interpreter the window lives in.
    tk::Interp& interp() const { return tcl; }
    // The screen's scale every pixel figure of the window goes through.
    const DisplayScale& display_scale() const { return scale; }

  private:
    void build();
    // Sets every pixel figure of the window's own layout from `scale`.
    void apply_pixel_figures();
    // The chosen target or the custom values changed: the table, the graph
    // and the closing status follow.
    void target_changed(bool custom_changed);
    // Whether a drop must wait for the running batch; says so if it must.
    bool refuse_drop_while_busy();
    void setup_dnd();
    void set_button_state(const std::string& button, bool enabled);

    // "Correct..." (correct.cpp). A file to correct: where its rows begin,
    // and its records, one per track.
    struct FileToCorrect {
        size_t first = 0;
        std::string path;
        std::vector<ResultRecord> records;
    };
    // Everything the correction's worker needs, fixed as it starts.
    struct CorrectionJob {
        std::vector<FileToCorrect> files;
        CorrectionSettings settings;
        unsigned jobs = 1;
        std::shared_ptr<process::StopSignal> stop;
    };
    // The running (or last) correction, as the UI thread keeps it.
    struct CorrectionRun {
        bool running = false;
        bool cancelled = false;
        std::string folder;
        std::string target_name;
        // Where each file's rows begin, for its outcome to find them.
        std::vector<std::pair<size_t, std::string>> files;
        CorrectionTally tally;
        std::string last_status;
        std::shared_ptr<process::StopSignal> stop;
    };
    // Whether any row of the file on `rows` fails the chosen target.
    bool file_fails(const FileRows& rows) const;
    // The files "Correct..." takes now, in table order.
    std::vector<FileToCorrect> files_to_correct() const;
    // Why the folder cannot take the copies, in the status bar's words; or
    // nothing, with the folder made when it was missing.
    std::optional<std::string> refuse_correct_folder(const std::string& folder) const;
    void start_correction_worker(std::shared_ptr<const CorrectionJob> job);
    void correction_file_started(size_t position, const std::string& name);
    void correction_file_ended(size_t file, FileCorrection outcome, double fraction);
    void correction_ended(const std::string& failure);
    void cancel_correction();
    // "Correct..." is enabled while nothing runs and some row fails.
    void update_correct_button();

    tk::Interp& tcl;
    std::string root;
    const bool takes_drops_;
    // The screen's scale, taken once as the window is built and changed only
    // by apply_scale; the components read it from here.
    DisplayScale scale;
    Widgets widgets_;
    tk::Commands commands_;

    // One record per table row; the only list of rows there is.
    ResultsModel results_;

    std::unique_ptr<StatusBar> status_bar_;
    std::unique_ptr<TargetBar> target_bar_;
    std::unique_ptr<ResultsTable> table_;

    // What ffmpeg called itself for the first report; empty until then.
    std::string ffmpeg_version_;

    // The last batch's closing status, and that text with its pass count
    // as shown, so a new target can count anew while it still shows.
    std::string closing_status_, closing_shown_;

    CorrectionRun correction_;

    // The handle the batch and the correction post through; closed with
    // the window.
    tk::Poster ui_;
    // After ui_, whose handle it shares.
    BatchController batch_;
    std::unique_ptr<GraphPanel> graph_;

    // Whatever keeps the results area a drop target where that takes an
    // object (OLE on Windows); declared after ui_, so it goes first.
    std::shared_ptr<void> drop_target_;
};

}  // namespace quellaro
