#include "app/graph_panel.hpp"

#include <algorithm>
#include <charconv>

#include "app/palette.hpp"
#include "app/results_table.hpp"
#include "app/window_text.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

namespace {

// Pixel figures as on a 96-dpi screen; each goes through the display scale.
constexpr int CANVAS_HEIGHT = 210;
constexpr int INFO_WIDTH = 215;    // the text column right of the plot
constexpr int COPY_GAP = 12;       // between the original's values and the copy's
constexpr int INFO_GAP = 14;       // between the plot and that column
constexpr int LEFT_MARGIN = 40;    // room for the level labels
constexpr int TOP_MARGIN = 22;     // room for the cursor readout
constexpr int BOTTOM_MARGIN = 22;  // room for the time labels
constexpr int LABEL_GAP = 4;
constexpr int TIME_LABEL_SPACING = 80;  // at least this far apart

// A drag of the window's edge sends a resize per pixel; one redraw serves
// every resize that comes within this time.
constexpr int REDRAW_DELAY_MS = 30;

constexpr const char* PLOT_BACKGROUND = "#FFFFFF";
constexpr const char* PLOT_FRAME = "#9E9E9E";
constexpr const char* GRID = "#E6E6E6";
constexpr const char* AXIS_TEXT = palette::LABEL;
constexpr const char* LRA_SHADE = "#FDF0C8";
constexpr const char* TARGET_LINE = palette::VALUE_GOOD;
constexpr const char* BAND = palette::ACCENT;
constexpr const char* MOMENTARY = "#A9D3E6";  // lighter than the band it tops
constexpr const char* INTEGRATED = palette::DEEP_ACCENT;
constexpr const char* CURSOR = "#444444";
constexpr const char* REASON_ERROR = palette::ERROR;
constexpr const char* REASON_PENDING = palette::MUTED;

constexpr std::string_view TEXT_NOT_MEASURED_YET = "Not measured yet";
constexpr std::string_view TEXT_NOT_MEASURED = "Not measured";

int to_int(const std::string& text) {
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The colour of a value in the table, by its tag.
const char* value_colour(std::string_view tag) {
    if (tag == "value_good") return palette::VALUE_GOOD;
    if (tag == "value_warn") return palette::VALUE_WARN;
    return palette::VALUE_NORMAL;
}

std::string with_unit(const std::optional<double>& value, std::string_view unit) {
    if (!value) return "N/A";
    return one_decimal(*value) + " " + std::string(unit);
}

}  // namespace

GraphPanel::GraphPanel(ResultsTable& table, std::string parent, std::function<bool()> batch_running)
    : table_(table),
      tcl_(table.interp()),
      parent_(std::move(parent)),
      batch_running_(std::move(batch_running)),
      commands_(table.interp()),
      later_(table.interp().poster()),
      rows_(table.rows()) {
    auto bind = [&](const char* event, tk::Callback fn, std::initializer_list<tk::Obj> fields) {
        std::vector<tk::Obj> script{commands_.add("graph", std::move(fn))};
        script.insert(script.end(), fields);
        table_.bind(event, script);
    };
    // The table's own bindings still run after a click (the caret, the
    // focus that lets the keys below reach it); the keys that act on the
    // selection stop there, so they neither move the caret nor break a row.
    bind("<Button-1>",
         [this](tk::Args args) {
             int x = 0, y = 0;
             Tcl_GetIntFromObj(nullptr, args[0], &x);
             Tcl_GetIntFromObj(nullptr, args[1], &y);
             on_click(x, y);
         },
         {"%x", "%y"});
    for (const auto& [event, step] : {std::pair{"<Down>", 1}, std::pair{"<Up>", -1}}) {
        const int by = step;
        bind(event,
             [this, by](tk::Args) {
                 if (move_selection(by)) throw tk::Break{};
             },
             {});
    }
    for (const char* event : {"<Return>", "<KP_Enter>"}) {
        bind(event,
             [this](tk::Args) {
                 if (!selected_) return;
                 open();
                 throw tk::Break{};
             },
             {});
    }
    bind("<Escape>",
         [this](tk::Args) {
             if (!open_) return;
             close();
             throw tk::Break{};
         },
         {});
}

GraphPanel::~GraphPanel() {
    later_.close();
}

void GraphPanel::build() {
    if (built_) return;
    built_ = true;
    const DisplayScale& scale = table_.scale();
    frame_ = parent_ + ".graph_frame";
    canvas_ = frame_ + ".graph";
    close_btn_ = frame_ + ".close_btn";
    tcl_.eval({"ttk::labelframe", frame_, "-padding", scale.px(5)});
    // The canvas wears the theme's background, so the panel reads as one.
    std::string background = tcl_.call({"ttk::style", "lookup", "TFrame", "-background"});
    if (background.empty()) background = "#D9D9D9";
    tcl_.eval({"canvas", canvas_, "-height", scale.px(CANVAS_HEIGHT), "-width", scale.px(400),
               "-background", background, "-highlightthickness", 0, "-borderwidth", 0});
    tcl_.eval({"pack", canvas_, "-fill", "both", "-expand", 1});
    const std::string close_cmd = commands_.add("graph", [this](tk::Args) { close(); });
    tcl_.eval({"ttk::button", close_btn_, "-text", "Close", "-command", close_cmd});
    tcl_.eval({"place", close_btn_, "-in", canvas_, "-relx", 1.0, "-rely", 1.0, "-anchor", "se"});

    auto bind = [&](const char* event, tk::Callback fn, std::initializer_list<tk::Obj> fields) {
        std::vector<tk::Obj> script{commands_.add("graph", std::move(fn))};
        script.insert(script.end(), fields);
        tcl_.eval({"bind", canvas_, event, tk::Obj::list(script)});
    };
    auto two_ints = [](tk::Args args) {
        int a = 0, b = 0;
        Tcl_GetIntFromObj(nullptr, args[0], &a);
        Tcl_GetIntFromObj(nullptr, args[1], &b);
        return std::pair{a, b};
    };
    bind("<Configure>", [this](tk::Args) { on_configure(); }, {});
    bind("<Motion>",
         [this, two_ints](tk::Args args) {
             const auto [x, y] = two_ints(args);
             pointer_at(x, y);
         },
         {"%x", "%y"});
    bind("<Leave>", [this](tk::Args) { pointer_left(); }, {});
}

void GraphPanel::row_ended(int line) {
    if (selected_ != line) return;
    // The cells came in without the highlight.
    mark_selected();
    if (open_) redraw();
}

void GraphPanel::lines_inserted(int line, int count) {
    if (selected_ && *selected_ > line) *selected_ += count;
}

void GraphPanel::batch_ended() {
    if (open_ && selected_) {
        const Row* row = selected_row();
        if (row && !row->outcome) redraw();
    }
}

void GraphPanel::forget_rows() {
    selected_.reset();
    table_.highlight_line(std::nullopt);
    close();
    if (built_) tcl_.eval({canvas_, "delete", "all"});
    plot_shown_ = false;
}

bool GraphPanel::select_line(int line, bool open_panel) {
    if (!rows_.at_line(line)) return false;
    selected_ = line;
    mark_selected();
    if (open_panel && !open_)
        open();
    else if (open_)
        redraw();
    return true;
}

bool GraphPanel::move_selection(int step) {
    // Rows the table has not written yet have no line to go to.
    const std::vector<ResultRow>& rows = rows_.rows();
    size_t shown = rows.size();
    while (shown > 0 && rows[shown - 1].line <= 0) --shown;
    if (shown == 0) return false;
    size_t to = 0;
    const std::optional<size_t> here = selected_ ? rows_.at_line(*selected_) : std::nullopt;
    if (!here)
        to = step > 0 ? 0 : shown - 1;
    else if (step > 0)
        to = std::min(*here + 1, shown - 1);
    else
        to = *here == 0 ? 0 : *here - 1;
    return select_line(rows[to].line, false);
}

void GraphPanel::open() {
    build();
    if (!open_) {
        open_ = true;
        const int gap = table_.scale().px(10);
        // The caption first: its height is part of the layout.
        show_caption();
        tcl_.eval({"pack", frame_, "-after", table_.widgets().frame, "-fill", "x", "-pady",
                   tk::Obj::list({gap, 0})});
        // Laid out now, so the graph is drawn at its size at once, and the
        // selected row stays in sight of the table that just got smaller.
        tcl_.eval({"update", "idletasks"});
        if (selected_) table_.see_line(*selected_);
    }
    redraw();
}

void GraphPanel::close() {
    if (!open_) return;
    open_ = false;
    tcl_.eval({"pack", "forget", frame_});
}

void GraphPanel::mark_selected() {
    table_.highlight_line(selected_);
}

const GraphPanel::Row* GraphPanel::selected_row() const {
    if (!selected_) return nullptr;
    const std::optional<size_t> row = rows_.at_line(*selected_);
    return row ? &rows_[*row] : nullptr;
}

void GraphPanel::on_click(int x, int y) {
    if (const std::optional<int> line = table_.line_at(x, y)) select_line(*line, true);
}

void GraphPanel::on_configure() {
    if (redraw_pending_) return;
    redraw_pending_ = true;
    later_.after(REDRAW_DELAY_MS, [this] {
        redraw_pending_ = false;
        // The size now, not the one each event told: a layout sends the
        // sizes it passes through, and only the last one counts.
        if (!open_) return;
        const int width = to_int(tcl_.call({"winfo", "width", canvas_}));
        const int height = to_int(tcl_.call({"winfo", "height", canvas_}));
        if (width != drawn_width_ || height != drawn_height_) redraw();
    });
}

void GraphPanel::show_caption() {
    const Row* row = selected_row();
    // The row's name as the table shows it: a track's names its track.
    const std::string name = row ? row_name_text(*row) : "";
    if (name != caption_) tcl_.eval({frame_, "configure", "-text", name});
    caption_ = name;
}

std::string GraphPanel::reason_of(const Row& row) const {
    if (row.ended()) {
        if (row.state != RowState::Measured) return row.failure_text();
        return "No loudness over time was kept for this file";
    }
    // While a batch runs, every row without an outcome reads as not measured
    // yet, an earlier batch's too.
    return std::string(batch_running_() ? TEXT_NOT_MEASURED_YET : TEXT_NOT_MEASURED);
}

void GraphPanel::redraw() {
    if (!built_) return;
    ++redraws_;
    plot_shown_ = false;
    tcl_.eval({canvas_, "delete", "all"});
    const int width = to_int(tcl_.call({"winfo", "width", canvas_}));
    const int height = to_int(tcl_.call({"winfo", "height", canvas_}));
    drawn_width_ = width;
    drawn_height_ = height;
    const Row* row = selected_row();
    if (!row) return;
    show_caption();
    if (!row->outcome || !row->outcome->history || row->outcome->history->bin_count() == 0) {
        draw_reason(reason_of(*row), width, height);
        return;
    }
    const LoudnessHistory& history = *row->outcome->history;
    const DisplayScale& s = table_.scale();
    const double info_left = draw_info(*row, history, width);
    plot_.left = s.px(LEFT_MARGIN);
    plot_.top = s.px(TOP_MARGIN);
    plot_.right = std::max(plot_.left + 1, info_left - s.px(INFO_GAP));
    plot_.bottom = std::max(plot_.top + 1, static_cast<double>(height - s.px(BOTTOM_MARGIN)));
    plot_.duration = history.duration() > 0 ? history.duration() : history.bin_seconds();
    plot_.scale = level_scale(history, row->outcome->values.integrated_lufs);
    draw_plot(*row, history);
    plot_shown_ = true;
}

double GraphPanel::draw_info(const Row& row, const LoudnessHistory& history, int width) {
    const DisplayScale& s = table_.scale();
    const Loudness& v = row.outcome->values;
    struct Line {
        const char* caption;
        const char* key;
        std::string value;
        std::string_view tag;
    };
    const Target& target = table_.target();
    // A corrected copy's values stand in a column of their own, beside the
    // original's three.
    const std::optional<CorrectionRecord>& correction = row.correction;
    const bool copy_column = correction && correction->after.integrated_lufs.has_value();
    const Loudness copy = copy_column ? correction->after : Loudness{};
    const Line copy_lines[] = {
        {"", "copy_integrated", with_unit(copy.integrated_lufs, "LUFS"),
         lufs_tag(copy.integrated_lufs, target)},
        {"", "copy_true_peak", with_unit(copy.true_peak, "dBFS"), tp_tag(copy.true_peak, target)},
        {"", "copy_lra", with_unit(copy.lra, "LU"), lra_tag(copy.lra, target)},
    };
    const Line lines[] = {
        {"Integrated", "integrated", with_unit(v.integrated_lufs, "LUFS"),
         lufs_tag(v.integrated_lufs, target)},
        {"True peak", "true_peak", with_unit(v.true_peak, "dBFS"), tp_tag(v.true_peak, target)},
        {"Loudness range", "lra", with_unit(v.lra, "LU"), lra_tag(v.lra, target)},
        {"Max momentary", "max_momentary", with_unit(history.max_momentary(), "LUFS"),
         mark_tag(momentary_mark(target, history.max_momentary()))},
        {"Max short-term", "max_short_term", with_unit(history.max_short_term(), "LUFS"),
         mark_tag(short_term_mark(target, history.max_short_term()))},
        {"Length", "length", cursor_time_label(history.duration(), history.duration()),
         "value_normal"},
    };
    // The copy's column as wide as its widest value.
    int copy_width = 0;
    if (copy_column) {
        for (const Line& line : copy_lines)
            copy_width = std::max(
                copy_width, to_int(tcl_.call({"font", "measure", "TkHeadingFont", line.value})));
        copy_width += s.px(COPY_GAP);
    }
    const double left = std::max(0, width - s.px(INFO_WIDTH) - copy_width);
    const double right = width - s.px(LABEL_GAP);
    const double values_right = right - copy_width;
    const int line_space = to_int(tcl_.call({"font", "metrics", "TkDefaultFont", "-linespace"}));
    double y = s.px(TOP_MARGIN);
    if (copy_column)
        for (const auto& [x, title] :
             {std::pair{values_right, "Original"}, std::pair{right, "Copy"}})
            tcl_.eval({canvas_, "create", "text", x, y - s.px(LABEL_GAP), "-anchor", "se", "-text",
                       title, "-fill", AXIS_TEXT, "-font", "TkSmallCaptionFont", "-tags",
                       tk::Obj::list({"info", "column_title"})});
    for (size_t i = 0; i < std::size(lines); ++i) {
        const Line& line = lines[i];
        tcl_.eval({canvas_, "create", "text", left, y, "-anchor", "nw", "-text", line.caption,
                   "-fill", AXIS_TEXT, "-font", "TkDefaultFont", "-tags",
                   tk::Obj::list({"info", "caption"})});
        tcl_.eval({canvas_, "create", "text", values_right, y, "-anchor", "ne", "-text", line.value,
                   "-fill", value_colour(line.tag), "-font", "TkHeadingFont", "-tags",
                   tk::Obj::list({"info", std::string("value_") + line.key})});
        if (copy_column && i < std::size(copy_lines))
            tcl_.eval({canvas_, "create", "text", right, y, "-anchor", "ne", "-text",
                       copy_lines[i].value, "-fill", value_colour(copy_lines[i].tag), "-font",
                       "TkHeadingFont", "-tags",
                       tk::Obj::list({"info", std::string("value_") + copy_lines[i].key})});
        y += line_space + s.px(4);
    }
    // The verdict under the values, in the words of the rule broken; then
    // what the correction made of the row.
    const auto words = [&](const std::string& text, bool pass, const char* tag) {
        tcl_.eval({canvas_, "create", "text", left, y, "-anchor", "nw", "-text",
                   line_safe(text, false), "-width", right - left, "-fill",
                   pass ? palette::VALUE_GOOD : palette::VALUE_WARN, "-font", "TkHeadingFont",
                   "-tags", tk::Obj::list({"info", tag})});
        const std::vector<std::string> box =
            tk::list_elements(tcl_.raw(), tcl_.eval({canvas_, "bbox", tag}).get());
        if (box.size() == 4) y = to_int(box[3]) + s.px(2);
    };
    if (const std::optional<Verdict> verdict = verdict_of(row, target))
        words(verdict_line(*verdict, target), verdict->pass, "verdict");
    if (correction) {
        const CorrectionLine line = correction_line(*correction, row.correction_target);
        words(line.text, line.pass, "copy_verdict");
    }
    return left;
}

void GraphPanel::draw_plot(const Row& row, const LoudnessHistory& history) {
    const DisplayScale& s = table_.scale();
    const PlotArea& p = plot_;
    const tk::Obj thin = s.px(1);
    auto item = [&](std::initializer_list<tk::Obj> words) {
        std::vector<tk::Obj> all{canvas_, "create"};
        all.insert(all.end(), words);
        tcl_.eval(all);
    };
    auto points = [](const std::vector<double>& xy) {
        std::vector<tk::Obj> objs(xy.begin(), xy.end());
        return tk::Obj::list(objs);
    };

    item({"rectangle", p.left, p.top, p.right, p.bottom, "-fill", PLOT_BACKGROUND, "-outline", "",
          "-tags", "plot"});
    const Loudness& v = row.outcome->values;
    if (history.lra_low() && history.lra_high())
        item({"rectangle", p.left, p.y_of(*history.lra_high()), p.right, p.y_of(*history.lra_low()),
              "-fill", LRA_SHADE, "-outline", "", "-tags", "lra"});

    for (const Tick& tick : level_ticks(p.scale)) {
        const double y = p.y_of(tick.value);
        item({"line", p.left, y, p.right, y, "-fill", GRID, "-width", thin, "-tags", "grid"});
        item({"text", p.left - s.px(LABEL_GAP), y, "-anchor", "e", "-text", tick.label, "-fill",
              AXIS_TEXT, "-font", "TkSmallCaptionFont", "-tags", "level_label"});
    }
    const int max_ticks =
        std::max(1, static_cast<int>((p.right - p.left) / s.px(TIME_LABEL_SPACING)));
    for (const Tick& tick : time_ticks(p.duration, max_ticks)) {
        const double x = p.x_of(tick.value);
        item({"line", x, p.top, x, p.bottom + s.px(3), "-fill", GRID, "-width", thin, "-tags",
              "grid"});
        item({"text", x, p.bottom + s.px(LABEL_GAP), "-anchor", "n", "-text", tick.label, "-fill",
              AXIS_TEXT, "-font", "TkSmallCaptionFont", "-tags", "time_label"});
    }

    // The chosen target's integrated band; a target without tolerance
    // draws its one value once.
    const tk::Obj dash = tk::Obj::list({s.px(6), s.px(4)});
    const Target& target = table_.target();
    std::vector<double> band{target.integrated_low};
    if (target.integrated_high != target.integrated_low) band.push_back(target.integrated_high);
    for (const double level : band) {
        const double y = p.y_of(level);
        item({"line", p.left, y, p.right, y, "-fill", TARGET_LINE, "-width", thin, "-dash", dash,
              "-tags", "target"});
    }

    const PlotLines lines = plot_lines(history, p);
    // The momentary line under the band: where M and S agree the band shows,
    // and M's peaks stand out above it.
    for (const std::vector<double>& run : lines.momentary)
        item({"line", points(run), "-fill", MOMENTARY, "-width", thin, "-tags", "momentary"});
    for (const std::vector<double>& run : lines.band)
        item({"polygon", points(run), "-fill", BAND, "-outline", BAND, "-width", thin, "-tags",
              "band"});

    if (v.integrated_lufs) {
        const double y = p.y_of(*v.integrated_lufs);
        item({"line", p.left, y, p.right, y, "-fill", INTEGRATED, "-width", s.px(2), "-tags",
              "integrated"});
    }
    item({"rectangle", p.left, p.top, p.right, p.bottom, "-outline", PLOT_FRAME, "-width", thin,
          "-tags", "frame"});
    item({"line", p.left, p.top, p.left, p.bottom, "-fill", CURSOR, "-width", thin, "-state",
          "hidden", "-tags", "cursor"});
    item({"text", p.left, p.top - s.px(LABEL_GAP), "-anchor", "sw", "-text", "", "-fill", AXIS_TEXT,
          "-font", "TkDefaultFont", "-tags", "readout"});
}

void GraphPanel::draw_reason(const std::string& text, int width, int height) {
    const DisplayScale& s = table_.scale();
    const Row* row = selected_row();
    const bool failed = row && row->outcome;
    tcl_.eval({canvas_, "create", "text", width / 2.0, height / 2.0, "-anchor", "center", "-text",
               line_safe(text, false), "-width", std::max(s.px(100), width - s.px(120)), "-justify",
               "center", "-fill", failed ? REASON_ERROR : REASON_PENDING, "-font", "TkHeadingFont",
               "-tags", "reason"});
}

void GraphPanel::pointer_at(double x, double y) {
    if (!plot_shown_) return;
    const Row* row = selected_row();
    if (!row || !row->outcome || !row->outcome->history) return;
    if (x < plot_.left || x > plot_.right || y < plot_.top || y > plot_.bottom) {
        pointer_left();
        return;
    }
    const double seconds = plot_.seconds_at(x);
    tcl_.eval({canvas_, "coords", "cursor", x, plot_.top, x, plot_.bottom});
    tcl_.eval({canvas_, "itemconfigure", "cursor", "-state", "normal"});
    tcl_.eval({canvas_, "itemconfigure", "readout", "-text",
               cursor_text(*row->outcome->history, seconds)});
}

void GraphPanel::pointer_left() {
    if (!plot_shown_) return;
    tcl_.eval({canvas_, "itemconfigure", "cursor", "-state", "hidden"});
    tcl_.eval({canvas_, "itemconfigure", "readout", "-text", ""});
}

}  // namespace quellaro
