// The window: its controls, the results table, the status bar and the graph
// panel; what they show comes from the results model, which the batch
// controller fills. Window and table live in main_window.cpp/table.cpp, drops in
// drop.cpp and the export in export.cpp; the batch is batch_controller's.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/batch_controller.hpp"
#include "app/batch_view.hpp"
#include "app/display_scale.hpp"
#include "app/tk.hpp"
#include "app/window_text.hpp"
#include "engine/batch_runner.hpp"
#include "engine/records.hpp"
#include "engine/results_model.hpp"
#include "engine/settings.hpp"
#include "engine/targets.hpp"
#include "engine/text_rules.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

// Tries to load tkdnd into interp and tells whether drops can be taken; on
// Windows, where drops come through OLE, they always can.
bool load_dnd(tk::Interp& interp);
// What load_dnd last decided (false before it ran).
bool dnd_loaded();

class GraphPanel;

class MainWindow : public BatchView {
  public:
    // `takes_drops`: whether the window takes drops (tkdnd loaded at start,
    // or Windows' own drops); decided before the window is built, and kept.
    MainWindow(tk::Interp& interp, std::string root, bool takes_drops = dnd_loaded());
    // Drops whatever the batch still posts, deletes the Tcl commands it
    // made, so no binding left behind can reach it, and stops a running
    // batch (as its controller goes).
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Window and table (main_window.cpp, table.cpp)
    void setup_ui();
    // Lets the user select and copy the results area's text, never change it.
    void make_area_read_only();
    void show_guide_text();
    // Writes the model's rows from `first` on as a section of the table:
    // under the column titles when the table starts afresh, else under a
    // separator. The rows take the lines they were written on.
    void write_section(size_t first, bool with_header);
    void update_status(const std::string& text);
    void clear_output();

    // The rows of the table, their outcomes and Export's records.
    const ResultsModel& results() const { return results_; }

    // An ended file's rows, as the model now holds them: its line takes the
    // first track's name, and a line for each further track goes in below
    // it (the model has moved the later rows' lines down to match). A file
    // that still goes by the name it waited under is left as it is.
    void write_file_rows(const FileRows& file);
    // Writes a row's cells at the end of its line, coloured as their tags
    // say whatever the target; nothing for a row the table has not written
    // yet.
    void write_cells(const ResultRow& row, const Cells& cells);
    // The colour a value cell shows at a text index, as its tag names it
    // ("value_good", "value_warn", "value_normal"); "" off a value.
    std::string value_tag_at(const std::string& index) const;
    // Scrolls so that the line stands at the top of the view.
    void show_line_at_top(int line);
    // Deletes the whole content of the results area.
    void empty_area();

    // The progress bar: a fraction 0..1 of the running batch.
    void set_progress(double fraction);
    double progress() const;

    // The batch (batch_controller.cpp), started and stopped from here.
    void select_files();
    // `skipped_entries`: entries of dropped folders that were no files,
    // counted with the unsupported files.
    void process_files(const std::vector<std::string>& files, int skipped_entries = 0);
    void cancel_processing();
    BatchController& batch() { return batch_; }
    const BatchController& batch() const { return batch_; }

    // What the batch shows in the window (UI thread): see BatchView.
    void show_status(std::string_view text) override { set_status(text); }
    void show_progress(double fraction) override { set_progress(fraction); }
    void show_batch_controls(bool running) override;
    bool begin_table() override;
    void show_new_rows(size_t first, bool with_header) override;
    void show_file_rows(const FileRows& file) override { write_file_rows(file); }
    // An ended file's row: its cells, made here from the row's outcome, and
    // the graph when it shows that row.
    void show_ended_row(const ResultRow& row) override;
    void show_batch_ended() override;
    void show_cancelling() override;

    bool takes_drops() const { return takes_drops_; }

    // Registers a Tcl command that lives as long as the application.
    std::string own_command(std::string_view name_hint, tk::Callback fn);

    // Drops (drop.cpp)
    void setup_dnd();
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

    // Delivery targets (targets_ui.cpp): the chooser at the top, the custom
    // target's dialog, and each row's verdict mark.
    const Target& target() const { return target_; }
    // The user's own target's values, as the chooser's "Custom" takes them.
    const Target& custom_target() const { return custom_; }
    // Takes the remembered settings and chooses what they chose: the
    // target, and dual mono.
    void use_settings(std::unique_ptr<SettingsStore> store);
    SettingsStore& settings() { return *settings_; }
    // A target for this run alone (the command line's --target): not
    // remembered. A custom one also stands for the custom values this run.
    void use_target_for_run(const Target& target);
    // The user's choice, remembered: a built-in target's key or CUSTOM_KEY.
    // Every row is judged and coloured anew from the kept results.
    void choose_target(std::string_view key);
    // New custom values from the dialog: remembered, and chosen.
    void set_custom_target(const Target& custom);
    // The custom target's dialog; `apply` checks the entries and, when
    // they make a target, closes it with them.
    void open_custom_dialog();
    // Whether the dialog took its entries; false leaves it open with the
    // message naming the field at fault.
    bool apply_custom_dialog();
    // The dialog's widgets, for tests: its toplevel, an entry per field
    // (integrated, tolerance, true-peak, lra, short-term, momentary) and its
    // message line.
    struct CustomDialog {
        std::string top, message;
        std::vector<std::pair<std::string, std::string>> entries;  // field, entry
    };
    const CustomDialog& custom_dialog() const { return custom_dialog_; }

    // The status bar's text (status_var); UI thread only.
    std::string status() const;
    void set_status(std::string_view text);

    // The loudness graph of the selected row (graph_panel.cpp).
    GraphPanel& graph_panel() { return *graph_; }

    // The whole text of the results area, and the text of one line.
    std::string area_text() const;
    std::string line_text(int line) const;

    // How many files a batch measures at once: one per logical processor
    // unless the command line says otherwise. Sets the thread label to tell
    // it.
    void use_jobs(unsigned n);

    // Dual mono: whether mono tracks are measured as two loudspeakers play
    // them (3 LU louder than as one channel), as the checkbox beside the
    // buttons shows. Off unless chosen, and remembered with the other
    // settings; a change while a batch runs holds from the next batch on.
    bool dual_mono() const { return batch_.dual_mono(); }
    void set_dual_mono(bool on);

    // What programs that drive the window (the screenshot, the benchmarks)
    // read of it; the state itself belongs to the UI thread alone.
    struct View {
        const BatchController& batch;
        const ResultsModel& results;
        const std::string& result_text;
        const std::string& progress_bar;
    };
    View view() const { return {batch_, results_, result_text, progress_bar}; }

    // The Tcl variable that the save dialog's file type sets, and the type
    // that exports the CSV with verdicts (any other: the plain CSV).
    static constexpr std::string_view EXPORT_TYPE_VAR = "::quellaro::export_type";
    static constexpr std::string_view EXPORT_TYPE_VERDICTS = "CSV with verdicts";

    // The dialogs, replaceable so tests can answer them without a person.
    // ask_open_files returns the chosen paths (empty when cancelled);
    // ask_save_file gets the proposed name and returns a path or "".
    std::function<std::vector<std::string>()> ask_open_files;
    std::function<std::string(const std::string& initial_name)> ask_save_file;
    // How the batch measures one file: analyze_audio, unless a test needs
    // a failure that analyze_audio never shows.
    MeasureFn measure_file = [](const std::string& path, const MeasureOptions& options) {
        return analyze_audio(path, options);
    };

    // Re-applies every pixel figure of the window at a new scale (the
    // window moved to a monitor of another scale).
    void apply_scale(DisplayScale new_scale);

    // The widgets' path names, fixed once the window is built: for the graph
    // panel, which lays itself out among them, and for programs that drive
    // the window (tests, benchmarks, the screenshot).
    struct Widgets {
        std::string main_frame, top_frame, select_btn, clear_btn, export_btn, cancel_btn,
            thread_label, result_frame, result_text, scrollbar, status_bar, progress_bar;
        // The Tcl variable behind the status bar.
        std::string status_var;
        // The target chooser's row and the dual-mono checkbox.
        std::string target_frame, target_box, custom_btn, rules_label, dual_mono_btn;
        // The images of the pass and the fail mark, as drawn for the scale.
        std::string pass_mark, fail_mark;
    };
    const Widgets& widgets() const { return widgets_; }
    // The interpreter the window lives in.
    tk::Interp& interp() const { return tcl; }
    // The screen's scale every pixel figure of the window goes through.
    const DisplayScale& display_scale() const { return scale; }
    // The guide as the results area reads it back.
    const std::string& guide_text() const { return guide_shown_text; }
    // The model that the table shows, for a program that fills the table
    // as a batch would (tests, benchmarks); the batch's own is results().
    ResultsModel& model_for_driving() { return results_; }

  private:
    Widgets widgets_;

    tk::Interp& tcl;
    std::string root;
    const bool takes_drops_;
    // The screen's scale, taken once as the window is built; every pixel
    // figure of the window goes through it.
    DisplayScale scale;

    // One record per table row; the only list of rows there is.
    ResultsModel results_;

    // Widget path names and the Tcl variable behind the status bar.
    std::string main_frame, top_frame, select_btn, clear_btn, export_btn, cancel_btn, thread_label,
        result_frame, result_text, scrollbar, status_bar, progress_bar;
    std::string status_var;
    // The dual-mono checkbox and the Tcl variable it sets.
    std::string dual_mono_btn, dual_mono_var;
    void setup_dual_mono();
    // The checkbox and the next batch follow `on`; nothing is remembered.
    void show_dual_mono(bool on);
    // The guide as the results area reads it back (the pictographs are
    // images there), so a batch can tell the bare guide from a table.
    std::string guide_shown_text;

    // Whether a drop must wait for the running batch; says so if it must.
    bool refuse_drop_while_busy();
    // Sets every pixel figure of the window from `scale`.
    void apply_pixel_figures();

    // Delivery targets (targets_ui.cpp).
    void setup_target_chooser();
    // The chooser and the rules beside it show target_.
    void show_target();
    // target_ becomes `target`; every ended row is judged and coloured anew.
    void apply_target(const Target& target);
    void rejudge_rows();
    // The row's verdict mark at the start of its line (none for a row
    // without values), in place of the one it had.
    void write_verdict_mark(const ResultRow& row);
    // The pass and fail marks, drawn for the scale.
    void make_verdict_marks();
    // A switch of target must cost the same at ten rows and at ten
    // thousand, so no row is touched by it. Every row is judged against
    // every target (the built-in ones, then the custom one: its "slots")
    // as it is written, and carries its judgements as one pattern per
    // value (a tone tag) and one for its verdict (a mark image shared by
    // the rows of that pattern). A switch only recolours the tone tags and
    // redraws the mark images, a few of each.
    size_t chosen_slot() const;
    std::vector<const Target*> target_slots() const;
    // The tone tag of a pattern of colour classes, one letter per slot
    // ('g' good, 'w' warn, 'n' normal), made on first use.
    std::string tone_tag(const std::string& pattern);
    // The mark image of a pattern of verdicts ('p' pass, 'f' fail per
    // slot), made on first use.
    std::string mark_image(const std::string& pattern);
    // Every tone tag and mark image shows the chosen slot's class.
    void recolour();
    // The cells with a tag per value (its tone tag, or what else it names).
    void write_cells_toned(const ResultRow& row, const Cells& cells,
                           const std::array<std::string, 3>& tags);
    // An ended row's cells, each value judged against every slot.
    void write_ended_cells(const ResultRow& row);
    struct MarkImage {
        std::string name;
        bool drawn = false, pass = false;
    };
    // The image shows the pass or the fail mark.
    void draw_mark_image(MarkImage& image, bool pass);
    void size_mark_image(const std::string& image);
    std::string target_frame, target_label, target_box, custom_btn, rules_label;
    std::string pass_mark, fail_mark;
    unsigned long marks_made_ = 0;
    // By pattern: the mark images, and the letter each tone tag shows.
    std::map<std::string, MarkImage> mark_images_;
    std::map<std::string, char> tones_;
    // The custom values changed since the rows were judged: their custom
    // slot is rewritten on the next choice of target.
    bool custom_stale_ = false;
    Target target_ = default_target();
    Target custom_ = default_custom_target();
    std::unique_ptr<SettingsStore> settings_ = std::make_unique<SettingsStore>("");
    // The last batch's closing status, and that text with its pass count
    // as shown, so a new target can count anew while it still shows.
    std::string closing_status_, closing_shown_;
    CustomDialog custom_dialog_;

    // The handle the batch posts through; closed with the window.
    tk::Poster ui_;
    // After ui_, whose handle it shares.
    BatchController batch_;
    std::unique_ptr<GraphPanel> graph_;
    std::vector<std::string> commands_;

    void set_button_state(const std::string& button, bool enabled);
    // Whatever keeps the results area a drop target where that takes an
    // object (OLE on Windows); declared after ui_, so it goes first.
    std::shared_ptr<void> drop_target_;
    // The font family for the table: "MS Gothic" where installed, else a
    // CJK monospaced font whose wide glyphs are twice its narrow ones.
    std::string table_font_family() const;
};

}  // namespace quellaro
