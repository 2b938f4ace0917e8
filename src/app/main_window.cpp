// The window: its layout, its buttons, and the wiring between the
// components, the batch and the model.
#include "app/main_window.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "app/icon.hpp"
#include "app/window_text.hpp"
#include "base/resource_path.hpp"
#include "engine/batch_rules.hpp"
#include "measure/threads.hpp"

namespace quellaro {

namespace {

// The screen's width or height in pixels; unknown counts as unbounded.
int screen_pixels(tk::Interp& tcl, const std::string& window, const char* which) {
    const std::string text = tcl.call({"winfo", which, window});
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0)
        return std::numeric_limits<int>::max();
    return value;
}

}  // namespace

MainWindow::MainWindow(tk::Interp& interp, std::string root_window, bool takes_drops)
    : tcl(interp),
      root(std::move(root_window)),
      takes_drops_(takes_drops),
      commands_(interp),
      ui_(interp.poster()),
      batch_(*this, results_,
             [ui = ui_](std::function<void()> step) { ui.post(std::move(step)); }) {
    scale = quellaro::display_scale(tcl, root);
    tcl.eval({"wm", "title", root, "Quellaro"});
    // Never more than the screen has (see apply_pixel_figures); the minimum
    // size follows the scale, the size itself is the user's once shown.
    tcl.eval(
        {"wm", "geometry", root,
         std::to_string(std::min(scale.px(800), screen_pixels(tcl, root, "screenwidth"))) + "x" +
             std::to_string(std::min(scale.px(600), screen_pixels(tcl, root, "screenheight")))});
    try {
        set_window_icon(tcl, root, resource_path("quellaro.ico"));
    } catch (...) {
        // The default icon is fine; nothing to report.
    }

    batch_.set_jobs(analysis_thread_count().threads);

    ask_open_files = [this] {
        tk::Obj types = tk::Obj::list({tk::Obj::list({"Media files", media_file_pattern()}),
                                       tk::Obj::list({"All files", "*.*"})});
        tk::Obj chosen = tcl.eval({"tk_getOpenFile", "-parent", root, "-multiple", 1, "-title",
                                   "Select media files", "-filetypes", types});
        return tk::list_elements(tcl.raw(), chosen.get());
    };
    ask_save_file = [this](const std::string& initial_name) {
        tk::Obj types = tk::Obj::list(
            {tk::Obj::list({"CSV files", "*.csv"}), tk::Obj::list({EXPORT_TYPE_VERDICTS, "*.csv"}),
             tk::Obj::list({EXPORT_TYPE_REPORT, "*.html"}), tk::Obj::list({"All files", "*.*"})});
        // A name typed without an extension gets the chosen type's. Windows'
        // dialog follows the type from any default extension; Tk's own
        // dialog (X11) would keep a default extension for every type, and
        // takes each type's own only without one.
        const bool own_dialog = tcl.call({"tk", "windowingsystem"}) == "x11";
        return tcl.call({"tk_getSaveFile", "-parent", root, "-title", "Export", "-initialfile",
                         initial_name, "-defaultextension", own_dialog ? "" : ".csv", "-filetypes",
                         types, "-typevariable", EXPORT_TYPE_VAR});
    };
    ask_folder = [this] {
        return tcl.call(
            {"tk_chooseDirectory", "-parent", root, "-title", "Folder for the corrected copies"});
    };

    build();
    graph_ = std::make_unique<GraphPanel>(*table_, widgets_.main_frame,
                                          [this] { return batch_.running(); });
    if (takes_drops_) setup_dnd();
}

MainWindow::~MainWindow() {
    // Whatever the batch still posts is dropped from here on; the batch
    // itself stops as its controller goes, and a correction here: its
    // worker removes the copy it was writing.
    ui_.close();
    if (correction_.stop) correction_.stop->stop();
}

void MainWindow::use_jobs(unsigned n) {
    batch_.set_jobs(n);
    ThreadCount shown = analysis_thread_count();
    shown.threads = batch_.jobs();
    tcl.eval({widgets_.thread_label, "configure", "-text", thread_label_text(shown)});
}

void MainWindow::build() {
    Widgets& w = widgets_;
    w.main_frame = (root == "." ? "" : root) + ".main_frame";
    w.top_frame = w.main_frame + ".top_frame";
    w.select_btn = w.top_frame + ".select_btn";
    w.clear_btn = w.top_frame + ".clear_btn";
    w.export_btn = w.top_frame + ".export_btn";
    w.correct_btn = w.top_frame + ".correct_btn";
    w.thread_label = w.top_frame + ".thread_label";

    tcl.eval({"ttk::frame", w.main_frame});
    tcl.eval({"pack", w.main_frame, "-fill", "both", "-expand", 1});
    tcl.eval({"ttk::frame", w.top_frame});
    tcl.eval({"pack", w.top_frame, "-fill", "x"});

    struct Button {
        const std::string& path;
        const char* label;
        void (MainWindow::*command)();
        bool enabled;
    };
    const Button buttons[] = {
        {w.select_btn, "Select Files", &MainWindow::select_files, true},
        {w.clear_btn, "Clear", &MainWindow::clear_output, true},
        {w.export_btn, "Export CSV", &MainWindow::export_csv, false},
        {w.correct_btn, "Correct...", &MainWindow::correct_files, false},
    };
    for (const Button& b : buttons) {
        auto method = b.command;
        std::string cmd = commands_.add("button", [this, method](tk::Args) { (this->*method)(); });
        tcl.eval({"ttk::button", b.path, "-text", b.label, "-command", cmd});
        set_button_state(b.path, b.enabled);
        tcl.eval({"pack", b.path, "-side", "left"});
    }
    // Themes widen a button with a short label to a least width of their
    // own; at its text's own width the row's fifth button leaves the thread
    // label room to show whole at the window's smallest size.
    tcl.eval({w.correct_btn, "configure", "-width", -1});
    status_bar_ = std::make_unique<StatusBar>(tcl, scale, w.main_frame, w.top_frame,
                                              [this] { cancel_processing(); });
    tcl.eval({"pack", status_bar_->widgets().cancel_btn, "-side", "left"});

    tcl.eval({"ttk::label", w.thread_label, "-text", thread_label_text(analysis_thread_count())});
    tcl.eval({"pack", w.thread_label, "-side", "right"});

    TargetBar::Hooks hooks;
    hooks.target_changed = [this](bool custom_changed) { target_changed(custom_changed); };
    hooks.dual_mono_changed = [this](bool on) { batch_.set_dual_mono(on); };
    target_bar_ = std::make_unique<TargetBar>(tcl, scale, root, w.top_frame, std::move(hooks));
    // Below the buttons, across the window: at the smallest width the row
    // of buttons has no room left for it.
    tcl.eval({"pack", target_bar_->widgets().frame, "-side", "bottom", "-fill", "x", "-before",
              w.select_btn});

    table_ = std::make_unique<ResultsTable>(tcl, scale, w.main_frame, results_, takes_drops_);
    // The status bar is packed ahead of the table and the graph panel, at
    // the foot: when the window is too short for all of them, the graph
    // gives way first, then the table below its few rows, the bar last.
    tcl.eval({"pack", status_bar_->widgets().bar, "-side", "bottom", "-fill", "x"});
    tcl.eval({"pack", table_->widgets().frame, "-fill", "both", "-expand", 1});

    // The plain CSV until the save dialog's file type says otherwise; the
    // dialog starts from the type chosen last.
    tcl.set_var(EXPORT_TYPE_VAR, "CSV files");
    // The bar was made with the buttons, whose row holds its Cancel; raised,
    // it follows the table in its frame's stacking order, as it does on
    // screen, for keyboard traversal.
    tcl.eval({"raise", status_bar_->widgets().bar});
    apply_pixel_figures();
}

void MainWindow::apply_pixel_figures() {
    const auto px = [this](int at_96_dpi) { return scale.px(at_96_dpi); };
    const int gap = px(10);
    tcl.eval({widgets_.main_frame, "configure", "-padding", gap});
    tcl.eval({"pack", "configure", widgets_.top_frame, "-pady", tk::Obj::list({0, gap})});
    tcl.eval({"pack", "configure", target_bar_->widgets().frame, "-pady", tk::Obj::list({gap, 0})});
    const std::string* const buttons[] = {&widgets_.select_btn, &widgets_.clear_btn,
                                          &widgets_.export_btn, &widgets_.correct_btn,
                                          &status_bar_->widgets().cancel_btn};
    for (size_t i = 0; i < std::size(buttons); ++i)
        tcl.eval({"pack", "configure", *buttons[i], "-padx",
                  tk::Obj::list({0, i + 1 < std::size(buttons) ? gap : 0})});
    tcl.eval({"pack", "configure", status_bar_->widgets().bar, "-pady", tk::Obj::list({gap, 0})});
    // A large scale on a small screen would make even the minimum size run
    // past the screen's edges, out of the user's reach: never ask for more
    // than the screen has.
    tcl.eval({"wm", "minsize", root, std::min(px(700), screen_pixels(tcl, root, "screenwidth")),
              std::min(px(500), screen_pixels(tcl, root, "screenheight"))});
}

void MainWindow::apply_scale(DisplayScale new_scale) {
    if (new_scale.percent == scale.percent) return;
    scale = new_scale;
    apply_pixel_figures();
    target_bar_->apply_pixel_figures();
    table_->apply_pixel_figures();
    status_bar_->apply_pixel_figures();
}

void MainWindow::update_status(const std::string& text) {
    ui_.post([this, text] { status_bar_->set_status(text); });
}

void MainWindow::set_button_state(const std::string& button, bool enabled) {
    tcl.eval({button, "configure", "-state", enabled ? "normal" : "disabled"});
}

void MainWindow::clear_output() {
    graph_->forget_rows();
    table_->clear();
    status_bar_->set_status("Ready");
    closing_status_.clear();
    closing_shown_.clear();
    results_.clear();
    batch_.reset();
    status_bar_->set_progress(0.0);
    set_button_state(widgets_.export_btn, false);
    update_correct_button();
}

void MainWindow::select_files() {
    if (batch_.running()) return;
    std::vector<std::string> chosen = ask_open_files();
    if (chosen.empty()) return;
    process_files(chosen);
}

void MainWindow::process_files(const std::vector<std::string>& files, int skipped_entries) {
    // The correction finds its rows where they stood as it began.
    if (correction_.running) {
        status_bar_->set_status(TEXT_BUSY);
        return;
    }
    batch_.start(files, skipped_entries, measure_file);
}

void MainWindow::cancel_processing() {
    if (correction_.running)
        cancel_correction();
    else
        batch_.cancel();
}

void MainWindow::show_batch_controls(bool running) {
    // A correction locks the same controls as a batch.
    running = running || correction_.running;
    set_button_state(widgets_.select_btn, !running);
    set_button_state(widgets_.clear_btn, !running);
    status_bar_->enable_cancel(running);
    if (running)
        set_button_state(widgets_.export_btn, false);
    else if (results_.has_records())
        set_button_state(widgets_.export_btn, true);
    update_correct_button();
}

bool MainWindow::begin_table() {
    if (!table_->shows_guide_only()) return false;
    table_->empty_area();
    results_.clear();
    graph_->forget_rows();
    return true;
}

void MainWindow::show_new_rows(size_t first, bool with_header) {
    table_->write_section(first, with_header);
    table_->show_line_at_top(results_[first].line);
}

void MainWindow::show_file_rows(const FileRows& file) {
    const int inserted = table_->write_file_rows(file);
    if (inserted > 0) graph_->lines_inserted(results_[file.first].line, inserted);
}

void MainWindow::show_ended_row(const ResultRow& row) {
    table_->write_ended_row(row);
    // After the row's cells, so the graph finds the row complete.
    graph_->row_ended(row.line);
}

void MainWindow::show_batch_ended() {
    // The closing status as the batch set it, with how many pass.
    closing_status_ = status_bar_->status();
    closing_shown_ = with_pass_count(closing_status_, results_.rows(), target_bar_->target());
    if (closing_shown_ != closing_status_) status_bar_->set_status(closing_shown_);
    graph_->batch_ended();
    show_batch_controls(false);
}

void MainWindow::show_cancelling() {
    status_bar_->enable_cancel(false);
    status_bar_->set_status(TEXT_CANCELLING);
}

void MainWindow::target_changed(bool custom_changed) {
    table_->use_targets(target_bar_->target(), target_bar_->custom_target(), custom_changed);
    if (graph_) {
        // The selected row's highlight over its new cells, and its graph
        // telling the verdict on the new target.
        if (const std::optional<int> line = graph_->selected_line(); line && custom_changed)
            graph_->row_ended(*line);
        if (graph_->is_open()) graph_->redraw();
    }
    update_correct_button();
    if (!batch_.running() && !closing_shown_.empty() && status_bar_->status() == closing_shown_) {
        closing_shown_ = with_pass_count(closing_status_, results_.rows(), target_bar_->target());
        status_bar_->set_status(closing_shown_);
    }
}

}  // namespace quellaro
