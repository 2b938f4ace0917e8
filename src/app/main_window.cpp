// The window: construction, layout, guide text, status bar and Clear.
#include "app/main_window.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "app/graph_panel.hpp"
#include "app/icon.hpp"
#include "app/palette.hpp"
#include "app/window_text.hpp"
#include "base/resource_path.hpp"
#include "engine/batch_rules.hpp"
#include "measure/threads.hpp"

namespace quellaro {

namespace {

constexpr std::string_view DROP_GUIDE_HEAD = "\n\n        ";
constexpr std::string_view DROP_GUIDE_MIDDLE = "  Drop media files here  ";
constexpr std::string_view DROP_GUIDE_TAIL = "\n\n        or click [Select Files] button";
constexpr std::string_view FOLDER_PICTOGRAPH = "\U0001F4C1";
constexpr std::string_view PLAIN_GUIDE =
    "\n\n        Click [Select Files] button\n\n        (For drag & drop: install tkdnd, the "
    "Tk drag-and-drop extension)";

// Wide enough to read at a glance, narrow enough to leave the text its room.
constexpr int PROGRESS_BAR_WIDTH = 160;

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
        tk::Obj types = tk::Obj::list({tk::Obj::list({"CSV files", "*.csv"}),
                                       tk::Obj::list({EXPORT_TYPE_VERDICTS, "*.csv"}),
                                       tk::Obj::list({"All files", "*.*"})});
        return tcl.call({"tk_getSaveFile", "-parent", root, "-title", "Export CSV", "-initialfile",
                         initial_name, "-defaultextension", ".csv", "-filetypes", types,
                         "-typevariable", EXPORT_TYPE_VAR});
    };

    setup_ui();
    graph_ = std::make_unique<GraphPanel>(*this);
    if (takes_drops_) setup_dnd();
}

MainWindow::~MainWindow() {
    // Whatever the batch still posts is dropped from here on; the batch
    // itself stops as its controller goes.
    ui_.close();
    for (const std::string& name : commands_) {
        try {
            tcl.delete_command(name);
        } catch (...) {
        }
    }
}

std::string MainWindow::own_command(std::string_view name_hint, tk::Callback fn) {
    commands_.reserve(commands_.size() + 1);
    std::string name = tcl.command(name_hint, std::move(fn));
    commands_.push_back(name);
    return name;
}

void MainWindow::use_jobs(unsigned n) {
    batch_.set_jobs(n);
    ThreadCount shown = analysis_thread_count();
    shown.threads = batch_.jobs();
    tcl.eval({thread_label, "configure", "-text", thread_label_text(shown)});
}

std::string MainWindow::table_font_family() const {
    std::vector<std::string> families =
        tk::list_elements(tcl.raw(), tcl.eval({"font", "families"}).get());
    auto has = [&](std::string_view f) {
        for (const std::string& family : families)
            if (family == f) return true;
        return false;
    };
    for (std::string_view f : {"MS Gothic", "IPAGothic", "Noto Sans Mono CJK JP"})
        if (has(f)) return std::string(f);
    return tcl.call({"font", "actual", "TkFixedFont", "-family"});
}

void MainWindow::setup_ui() {
    const std::string w = root == "." ? "" : root;
    main_frame = w + ".main_frame";
    top_frame = main_frame + ".top_frame";
    select_btn = top_frame + ".select_btn";
    clear_btn = top_frame + ".clear_btn";
    export_btn = top_frame + ".export_btn";
    cancel_btn = top_frame + ".cancel_btn";
    thread_label = top_frame + ".thread_label";
    result_frame = main_frame + ".result_frame";
    result_text = result_frame + ".result_text";
    scrollbar = result_frame + ".scrollbar";
    status_bar = main_frame + ".status_bar";
    progress_bar = status_bar + ".progress_bar";

    tcl.eval({"ttk::frame", main_frame});
    tcl.eval({"pack", main_frame, "-fill", "both", "-expand", 1});

    tcl.eval({"ttk::frame", top_frame});
    tcl.eval({"pack", top_frame, "-fill", "x"});

    struct Button {
        const std::string& path;
        const char* label;
        void (MainWindow::*command)();
        bool enabled;
    };
    const Button buttons[] = {
        {select_btn, "Select Files", &MainWindow::select_files, true},
        {clear_btn, "Clear", &MainWindow::clear_output, true},
        {export_btn, "Export CSV", &MainWindow::export_csv, false},
        {cancel_btn, "Cancel", &MainWindow::cancel_processing, false},
    };
    for (size_t i = 0; i < std::size(buttons); ++i) {
        const Button& b = buttons[i];
        auto method = b.command;
        std::string cmd = own_command("button", [this, method](tk::Args) { (this->*method)(); });
        tcl.eval({"ttk::button", b.path, "-text", b.label, "-command", cmd});
        set_button_state(b.path, b.enabled);
        tcl.eval({"pack", b.path, "-side", "left"});
    }

    tcl.eval({"ttk::label", thread_label, "-text", thread_label_text(analysis_thread_count())});
    tcl.eval({"pack", thread_label, "-side", "right"});
    setup_target_chooser();
    setup_dual_mono();

    tcl.eval({"ttk::labelframe", result_frame, "-text", "Results"});
    tcl.eval({"pack", result_frame, "-fill", "both", "-expand", 1});

    const std::string family = table_font_family();
    auto font = [&family](int size, bool bold) {
        return bold ? tk::Obj::list({family, size, "bold"}) : tk::Obj::list({family, size});
    };
    tcl.eval({"ttk::scrollbar", scrollbar, "-orient", "vertical", "-command",
              tk::Obj::list({result_text, "yview"})});
    // A small requested size lets the area, not the status bar, give way
    // when the window is made smaller.
    tcl.eval({"text", result_text, "-wrap", "none", "-font", font(11, false), "-width", 1,
              "-height", 1, "-yscrollcommand", tk::Obj::list({scrollbar, "set"})});
    tcl.eval({"pack", scrollbar, "-side", "right", "-fill", "y"});
    tcl.eval({"pack", result_text, "-side", "left", "-fill", "both", "-expand", 1});
    make_area_read_only();

    auto tag = [&](const char* name, std::initializer_list<tk::Obj> options) {
        std::vector<tk::Obj> words{result_text, "tag", "configure", name};
        words.insert(words.end(), options);
        tcl.eval(words);
    };
    tag("header", {"-foreground", palette::ACCENT, "-font", font(11, true)});
    tag("filename", {"-foreground", palette::DEEP_ACCENT, "-font", font(11, true)});
    tag("label", {"-foreground", palette::LABEL});
    tag("value_good", {"-foreground", palette::VALUE_GOOD, "-font", font(11, true)});
    tag("value_warn", {"-foreground", palette::VALUE_WARN, "-font", font(11, true)});
    tag("value_normal", {"-foreground", palette::VALUE_NORMAL, "-font", font(11, true)});
    tag("error", {"-foreground", palette::ERROR, "-font", font(11, true)});
    tag("guide", {"-foreground", palette::MUTED, "-font", font(12, false)});
    tag("bg_header", {"-background", palette::HEADER_BACKGROUND});
    tag("bg_odd", {"-background", palette::ODD_ROW});
    tag("bg_even", {"-background", palette::EVEN_ROW});

    show_guide_text();

    status_var = "::quellaro::status_var";
    tcl.eval({"namespace", "eval", "::quellaro", ""});
    // The plain CSV until the save dialog's file type says otherwise; the
    // dialog starts from the type chosen last.
    tcl.set_var(EXPORT_TYPE_VAR, "CSV files");
    set_status("Ready");
    tcl.eval({"ttk::label", status_bar, "-textvariable", status_var, "-relief", "sunken", "-anchor",
              "w"});
    tcl.eval({"pack", status_bar, "-fill", "x"});
    tcl.eval({"ttk::progressbar", progress_bar, "-orient", "horizontal", "-mode", "determinate",
              "-maximum", 1.0, "-value", 0.0});
    apply_pixel_figures();
    make_verdict_marks();
    widgets_ = {main_frame, top_frame,    select_btn,    clear_btn,    export_btn,
                cancel_btn, thread_label, result_frame,  result_text,  scrollbar,
                status_bar, progress_bar, status_var,    target_frame, target_box,
                custom_btn, rules_label,  dual_mono_btn, pass_mark,    fail_mark};
}

void MainWindow::apply_pixel_figures() {
    const auto px = [this](int at_96_dpi) { return scale.px(at_96_dpi); };
    const int gap = px(10);
    tcl.eval({main_frame, "configure", "-padding", gap});
    tcl.eval({"pack", "configure", top_frame, "-pady", tk::Obj::list({0, gap})});
    tcl.eval({"pack", "configure", target_frame, "-pady", tk::Obj::list({gap, 0})});
    tcl.eval({"pack", "configure", custom_btn, "-padx", tk::Obj::list({px(6), px(10)})});
    tcl.eval({"pack", "configure", target_box, "-padx", tk::Obj::list({px(6), 0})});
    const std::string* const buttons[] = {&select_btn, &clear_btn, &export_btn, &cancel_btn};
    for (size_t i = 0; i < std::size(buttons); ++i)
        tcl.eval({"pack", "configure", *buttons[i], "-padx",
                  tk::Obj::list({0, i + 1 < std::size(buttons) ? gap : 0})});
    tcl.eval({result_frame, "configure", "-padding", px(5)});
    // The stops grow with the screen as the font does, so forty columns of
    // a name still end before the first and each value ends under its title.
    tcl.eval({result_text, "configure", "-spacing3", px(4), "-tabs",
              tk::Obj::list({px(450), "left", px(530), "left", px(610), "left"})});
    tcl.eval(
        {result_text, "tag", "configure", "bg_header", "-spacing1", px(4), "-spacing3", px(4)});
    const int bar_width = px(PROGRESS_BAR_WIDTH);
    tcl.eval({status_bar, "configure", "-padding",
              tk::Obj::list({px(5), px(2), px(5) + bar_width + px(6), px(2)})});
    tcl.eval({"pack", "configure", status_bar, "-pady", tk::Obj::list({gap, 0})});
    // Inside the bar at its right end. Placed, so the bar keeps the label's
    // height; the text gives way before it runs under the bar.
    tcl.eval({progress_bar, "configure", "-length", bar_width});
    tcl.eval({"place", progress_bar, "-in", status_bar, "-relx", 1.0, "-x", px(-3), "-rely", 0.5,
              "-anchor", "e", "-relheight", 0.6});
    // A large scale on a small screen would make even the minimum size run
    // past the screen's edges, out of the user's reach: never ask for more
    // than the screen has.
    tcl.eval({"wm", "minsize", root, std::min(px(700), screen_pixels(tcl, root, "screenwidth")),
              std::min(px(500), screen_pixels(tcl, root, "screenheight"))});
    tcl.eval({"pack", "configure", dual_mono_btn, "-padx", tk::Obj::list({gap, 0})});
}

void MainWindow::apply_scale(DisplayScale new_scale) {
    if (new_scale.percent == scale.percent) return;
    scale = new_scale;
    apply_pixel_figures();
    make_verdict_marks();
    widgets_ = {main_frame, top_frame,    select_btn,    clear_btn,    export_btn,
                cancel_btn, thread_label, result_frame,  result_text,  scrollbar,
                status_bar, progress_bar, status_var,    target_frame, target_box,
                custom_btn, rules_label,  dual_mono_btn, pass_mark,    fail_mark};
}

void MainWindow::show_guide_text() {
    if (takes_drops_) {
        // Tk 8.6 on X11 draws U+1F4C1 as a box, so the pictograph is an
        // image where one could be made.
        const std::string image = folder_pictograph_image(tcl, scale);
        auto pictograph = [&] {
            if (image.empty()) {
                tcl.eval({result_text, "insert", "end", FOLDER_PICTOGRAPH, "guide"});
            } else {
                const std::string at = tcl.call({result_text, "index", "end - 1 chars"});
                tcl.eval({result_text, "image", "create", at, "-image", image, "-align", "center"});
                tcl.eval({result_text, "tag", "add", "guide", at});
            }
        };
        tcl.eval({result_text, "insert", "end", DROP_GUIDE_HEAD, "guide"});
        pictograph();
        tcl.eval({result_text, "insert", "end", DROP_GUIDE_MIDDLE, "guide"});
        pictograph();
        tcl.eval({result_text, "insert", "end", DROP_GUIDE_TAIL, "guide"});
    } else {
        tcl.eval({result_text, "insert", "end", PLAIN_GUIDE, "guide"});
    }
    guide_shown_text = area_text();
}

std::string MainWindow::status() const {
    return tcl.get_var(status_var);
}

void MainWindow::set_status(std::string_view text) {
    tcl.set_var(status_var, text);
}

void MainWindow::update_status(const std::string& text) {
    ui_.post([this, text] { set_status(text); });
}

void MainWindow::set_progress(double fraction) {
    tcl.eval({progress_bar, "configure", "-value", std::clamp(fraction, 0.0, 1.0)});
}

double MainWindow::progress() const {
    return std::stod(tcl.call({progress_bar, "cget", "-value"}));
}

void MainWindow::set_button_state(const std::string& button, bool enabled) {
    tcl.eval({button, "configure", "-state", enabled ? "normal" : "disabled"});
}

void MainWindow::clear_output() {
    graph_->forget_rows();
    empty_area();
    show_guide_text();
    set_status("Ready");
    closing_status_.clear();
    closing_shown_.clear();
    results_.clear();
    batch_.reset();
    set_progress(0.0);
    set_button_state(export_btn, false);
}

void MainWindow::select_files() {
    if (batch_.running()) return;
    std::vector<std::string> chosen = ask_open_files();
    if (chosen.empty()) return;
    process_files(chosen);
}

void MainWindow::process_files(const std::vector<std::string>& files, int skipped_entries) {
    batch_.start(files, skipped_entries, measure_file);
}

void MainWindow::cancel_processing() {
    batch_.cancel();
}

void MainWindow::show_batch_controls(bool running) {
    set_button_state(select_btn, !running);
    set_button_state(clear_btn, !running);
    set_button_state(cancel_btn, running);
    if (running)
        set_button_state(export_btn, false);
    else if (results_.has_records())
        set_button_state(export_btn, true);
}

bool MainWindow::begin_table() {
    if (!is_fresh(area_text(), guide_shown_text)) return false;
    empty_area();
    results_.clear();
    graph_->forget_rows();
    return true;
}

void MainWindow::show_new_rows(size_t first, bool with_header) {
    write_section(first, with_header);
    show_line_at_top(results_[first].line);
}

void MainWindow::show_ended_row(const ResultRow& row) {
    write_ended_cells(row);
    write_verdict_mark(row);
    // After the row's cells, so the graph finds the row complete.
    graph_->row_ended(row.line);
}

void MainWindow::show_batch_ended() {
    // The closing status as the batch set it, with how many pass.
    closing_status_ = status();
    closing_shown_ = with_pass_count(closing_status_, results_.rows(), target_);
    if (closing_shown_ != closing_status_) set_status(closing_shown_);
    graph_->batch_ended();
    show_batch_controls(false);
}

void MainWindow::show_cancelling() {
    set_button_state(cancel_btn, false);
    set_status(TEXT_CANCELLING);
}

void MainWindow::setup_dual_mono() {
    dual_mono_btn = target_frame + ".dual_mono_btn";
    dual_mono_var = "::quellaro::dual_mono";
    tcl.eval({"namespace", "eval", "::quellaro", ""});
    tcl.set_var(dual_mono_var, batch_.dual_mono() ? "1" : "0");
    const std::string toggled = own_command(
        "dual_mono", [this](tk::Args) { set_dual_mono(tcl.get_var(dual_mono_var) == "1"); });
    // At the right end of the target's row, ahead of the rules text, which
    // gives way first: how the next batch measures, beside what it is
    // judged against. The row of buttons has no room left at 150%.
    tcl.eval({"ttk::checkbutton", dual_mono_btn, "-text", "Dual mono", "-variable", dual_mono_var,
              "-onvalue", 1, "-offvalue", 0, "-command", toggled});
    tcl.eval({"pack", dual_mono_btn, "-side", "right", "-before", rules_label});
}

void MainWindow::show_dual_mono(bool on) {
    batch_.set_dual_mono(on);
    if ((tcl.get_var(dual_mono_var) == "1") != on) tcl.set_var(dual_mono_var, on ? "1" : "0");
}

void MainWindow::set_dual_mono(bool on) {
    show_dual_mono(on);
    if (std::optional<std::string> failure = settings_->set_dual_mono(on))
        std::fprintf(stderr, "quellaro: %s\n", failure->c_str());
}

}  // namespace quellaro
