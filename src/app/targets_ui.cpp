// Delivery targets in the window: the chooser at the top, the custom
// target's dialog, each row's verdict mark, and judging every row anew from
// the kept results when the target changes.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "app/graph_panel.hpp"
#include "app/main_window.hpp"
#include "app/palette.hpp"
#include "app/window_text.hpp"

namespace quellaro {

namespace {

// The mark's size and the gap after it, as on a 96-dpi screen.
constexpr int MARK_SIZE = 11;
constexpr int MARK_GAP = 5;

// The chooser's width in characters: the longest name shows whole.
constexpr int CHOOSER_CHARS = 26;

// The custom target's fields as the dialog labels them, in the order of
// the text that parse_custom_target reads.
struct Field {
    const char* key;
    const char* label;
    bool optional;
};
constexpr Field FIELDS[] = {
    {"integrated", "Integrated loudness (LUFS)", false},
    {"tolerance", "Tolerance (\u00B1 LU)", false},
    {"true-peak", "Highest true peak (dBTP)", false},
    {"lra", "Highest loudness range (LU)", true},
    {"short-term", "Highest short-term loudness (LUFS)", true},
    {"momentary", "Highest momentary loudness (LUFS)", true},
};

std::string limit_entry(double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string();
}

// Whether pixel (x, y) of a mark of size s lies on its stroke: a tick for
// a pass, a cross for a fail, each about a sixth of the size thick.
bool on_stroke(bool pass, int x, int y, int s) {
    const double px = x + 0.5, py = y + 0.5, n = s;
    const double half = std::max(1.0, n / 12.0);
    auto near = [&](double x1, double y1, double x2, double y2) {
        const double dx = x2 - x1, dy = y2 - y1;
        double t = ((px - x1) * dx + (py - y1) * dy) / (dx * dx + dy * dy);
        t = std::clamp(t, 0.0, 1.0);
        const double ex = x1 + t * dx - px, ey = y1 + t * dy - py;
        return std::sqrt(ex * ex + ey * ey) <= half;
    };
    if (pass)
        return near(0.08 * n, 0.55 * n, 0.38 * n, 0.85 * n) ||
               near(0.38 * n, 0.85 * n, 0.92 * n, 0.15 * n);
    return near(0.15 * n, 0.15 * n, 0.85 * n, 0.85 * n) ||
           near(0.85 * n, 0.15 * n, 0.15 * n, 0.85 * n);
}

}  // namespace

void MainWindow::setup_target_chooser() {
    target_frame = top_frame + ".target_frame";
    target_label = target_frame + ".target_label";
    target_box = target_frame + ".target_box";
    custom_btn = target_frame + ".custom_btn";
    rules_label = target_frame + ".rules_label";

    tcl.eval({"ttk::frame", target_frame});
    // Below the buttons, across the window: at the smallest width the row
    // of buttons has no room left for it.
    tcl.eval({"pack", target_frame, "-side", "bottom", "-fill", "x", "-before", select_btn});
    tcl.eval({"ttk::label", target_label, "-text", "Target:", "-underline", 0});
    std::vector<std::string> names;
    for (const Target& t : builtin_targets()) names.push_back(t.name);
    names.emplace_back(CUSTOM_NAME);
    tcl.eval({"ttk::combobox", target_box, "-state", "readonly", "-width", CHOOSER_CHARS, "-values",
              tk::Obj::list(names)});
    const std::string chosen = own_command("target", [this](tk::Args) {
        const int index = std::stoi(tcl.call({target_box, "current"}));
        const std::vector<Target>& all = builtin_targets();
        if (index >= 0 && static_cast<size_t>(index) < all.size())
            choose_target(all[static_cast<size_t>(index)].key);
        else if (static_cast<size_t>(index) == all.size())
            choose_target(CUSTOM_KEY);
    });
    tcl.eval({"bind", target_box, "<<ComboboxSelected>>", chosen});
    const std::string edit = own_command("target", [this](tk::Args) { open_custom_dialog(); });
    tcl.eval({"ttk::button", custom_btn, "-text", "Custom...", "-command", edit});
    tcl.eval({"ttk::label", rules_label, "-text", ""});
    tcl.eval({"pack", target_label, "-side", "left"});
    tcl.eval({"pack", target_box, "-side", "left"});
    tcl.eval({"pack", custom_btn, "-side", "left"});
    tcl.eval({"pack", rules_label, "-side", "left", "-fill", "x", "-expand", 1});
    // Alt+T reaches the chooser from anywhere in the window, as the label's
    // underline says.
    const std::string focus = own_command("target", [this](tk::Args) {
        tcl.eval({"focus", target_box});
        throw tk::Break{};
    });
    tcl.eval({"bind", root, "<Alt-t>", focus});
    tcl.eval({"bind", root, "<Alt-T>", focus});
    show_target();
}

void MainWindow::show_target() {
    const std::vector<Target>& all = builtin_targets();
    size_t index = all.size();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].key == target_.key) index = i;
    tcl.eval({target_box, "current", static_cast<int>(index)});
    tcl.eval({rules_label, "configure", "-text", target_rules_text(target_)});
}

void MainWindow::make_verdict_marks() {
    const int size = scale.px(MARK_SIZE);
    const int gap = scale.px(MARK_GAP);
    for (const bool pass : {true, false}) {
        std::string& name = pass ? pass_mark : fail_mark;
        if (name.empty())
            name = tcl.call({"image", "create", "photo"});
        else
            tcl.eval({name, "blank"});
        tcl.eval({name, "configure", "-width", size + gap, "-height", size});
        const char* colour = pass ? palette::VALUE_GOOD : palette::VALUE_WARN;
        for (int y = 0; y < size; ++y) {
            // One put per run of the stroke along a row of pixels.
            for (int x = 0; x < size;) {
                if (!on_stroke(pass, x, y, size)) {
                    ++x;
                    continue;
                }
                int end = x;
                while (end < size && on_stroke(pass, end, y, size)) ++end;
                tcl.eval({name, "put", colour, "-to", x, y, end, y + 1});
                x = end;
            }
        }
    }
}

void MainWindow::write_verdict_mark(const ResultRow& row) {
    if (row.line <= 0) return;
    const std::string n = std::to_string(row.line);
    const std::string start = n + ".0";
    const std::optional<Verdict> verdict = verdict_of(row, target_);
    const std::string wanted = verdict ? (verdict->pass ? pass_mark : fail_mark) : "";
    if (!tcl.call({result_text, "dump", "-image", start, start + " + 1 chars"}).empty()) {
        // A mark that stays as it was is left alone: Tk lets go of an
        // embedded image by a search through every use of it, so replacing
        // thousands of marks would take long.
        if (tcl.call({result_text, "image", "cget", start, "-image"}) == wanted) return;
        tcl.eval({result_text, "delete", start});
    }
    if (!verdict) return;
    // A name of its own: Tk makes a taken name unique by trying "#1", "#2"
    // and so on, a search per mark that thousands of rows make slow.
    tcl.eval({result_text, "image", "create", start, "-image", wanted, "-align", "center", "-name",
              "verdict" + std::to_string(++marks_made_)});
    std::vector<tk::Obj> tags{"filename", stripe_tag(row.stripe)};
    if (graph_ && graph_->selected_line() == row.line) tags.emplace_back("selected_row");
    for (const tk::Obj& tag : tags) tcl.eval({result_text, "tag", "add", tag, start});
}

void MainWindow::rejudge_rows() {
    for (const ResultRow& row : results_.rows()) {
        if (row.line <= 0 || row.state != RowState::Measured || !row.outcome) continue;
        const std::string n = std::to_string(row.line);
        // The cells from the first tab on; the name before it stays.
        const std::string tab =
            tcl.call({result_text, "search", "-exact", "\t", n + ".0", n + ".end"});
        if (!tab.empty()) tcl.eval({result_text, "delete", tab, n + ".end"});
        if (const std::optional<Cells> cells = cells_of(*row.outcome, target_))
            write_cells(row, *cells);
        write_verdict_mark(row);
    }
    // The selected row's highlight over its new cells, and its graph.
    if (graph_) {
        if (const std::optional<int> line = graph_->selected_line())
            graph_->row_ended(*line);
        else if (graph_->is_open())
            graph_->redraw();
    }
}

void MainWindow::apply_target(const Target& target) {
    target_ = target;
    show_target();
    rejudge_rows();
    if (!batch_.running() && !closing_shown_.empty() && status() == closing_shown_) {
        closing_shown_ = with_pass_count(closing_status_, results_.rows(), target_);
        set_status(closing_shown_);
    }
}

void MainWindow::use_settings(std::unique_ptr<SettingsStore> store) {
    settings_ = std::move(store);
    custom_ = settings_->values().custom;
    show_dual_mono(settings_->values().dual_mono);
    apply_target(chosen_target(settings_->values()));
}

void MainWindow::use_target_for_run(const Target& target) {
    if (target.key == CUSTOM_KEY) custom_ = target;
    apply_target(target);
}

void MainWindow::choose_target(std::string_view key) {
    if (key == CUSTOM_KEY) {
        apply_target(custom_);
    } else if (const Target* target = find_target(key)) {
        apply_target(*target);
    } else {
        return;
    }
    if (std::optional<std::string> failure = settings_->set_target(key))
        std::fprintf(stderr, "quellaro: %s\n", failure->c_str());
}

void MainWindow::set_custom_target(const Target& custom) {
    custom_ = custom;
    if (std::optional<std::string> failure = settings_->set_custom(custom))
        std::fprintf(stderr, "quellaro: %s\n", failure->c_str());
    choose_target(CUSTOM_KEY);
}

void MainWindow::open_custom_dialog() {
    CustomDialog& d = custom_dialog_;
    const std::string w = root == "." ? "" : root;
    d.top = w + ".custom_target";
    if (tcl.call({"winfo", "exists", d.top}) == "1") {
        tcl.eval({"wm", "deiconify", d.top});
        tcl.eval({"raise", d.top});
        return;
    }
    d.entries.clear();
    tcl.eval({"toplevel", d.top});
    tcl.eval({"wm", "title", d.top, "Custom target"});
    tcl.eval({"wm", "transient", d.top, root});
    const std::string body = d.top + ".body";
    tcl.eval({"ttk::frame", body, "-padding", scale.px(10)});
    tcl.eval({"pack", body, "-fill", "both", "-expand", 1});
    const std::string note = body + ".note";
    tcl.eval({"ttk::label", note, "-text",
              "Leave a highest value empty for no limit. Tolerance 0 asks for the "
              "integrated loudness exactly."});
    tcl.eval({"grid", note, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady",
              tk::Obj::list({0, scale.px(8)})});
    const Target& c = custom_;
    const double centre = c.integrated_centre.value_or((c.integrated_low + c.integrated_high) / 2);
    const double tolerance = c.integrated_centre ? *c.integrated_centre - c.integrated_low
                                                 : (c.integrated_high - c.integrated_low) / 2;
    const std::optional<double> values[] = {centre,    tolerance,        c.true_peak_max,
                                            c.lra_max, c.short_term_max, c.momentary_max};
    int row = 1;
    for (size_t i = 0; i < std::size(FIELDS); ++i, ++row) {
        const std::string label = body + ".label" + std::to_string(i);
        const std::string entry = body + ".entry" + std::to_string(i);
        tcl.eval({"ttk::label", label, "-text", FIELDS[i].label});
        tcl.eval({"ttk::entry", entry, "-width", 10});
        if (values[i]) tcl.eval({entry, "insert", 0, limit_entry(*values[i])});
        tcl.eval({"grid", label, "-row", row, "-column", 0, "-sticky", "w", "-padx",
                  tk::Obj::list({0, scale.px(10)})});
        tcl.eval({"grid", entry, "-row", row, "-column", 1, "-sticky", "ew"});
        d.entries.emplace_back(FIELDS[i].key, entry);
    }
    d.message = body + ".message";
    tcl.eval({"ttk::label", d.message, "-text", "", "-foreground", palette::ERROR});
    tcl.eval({"grid", d.message, "-row", row++, "-column", 0, "-columnspan", 2, "-sticky", "w",
              "-pady", tk::Obj::list({scale.px(8), 0})});
    const std::string buttons = body + ".buttons";
    tcl.eval({"ttk::frame", buttons});
    tcl.eval({"grid", buttons, "-row", row, "-column", 0, "-columnspan", 2, "-sticky", "e", "-pady",
              tk::Obj::list({scale.px(8), 0})});
    const std::string ok = own_command("custom", [this](tk::Args) { apply_custom_dialog(); });
    const std::string cancel = own_command("custom", [this](tk::Args) {
        tcl.eval({"destroy", custom_dialog_.top});
    });
    tcl.eval({"ttk::button", buttons + ".ok", "-text", "Use", "-command", ok});
    tcl.eval({"ttk::button", buttons + ".cancel", "-text", "Cancel", "-command", cancel});
    tcl.eval({"pack", buttons + ".cancel", "-side", "right"});
    tcl.eval({"pack", buttons + ".ok", "-side", "right", "-padx", tk::Obj::list({0, scale.px(6)})});
    tcl.eval({"bind", d.top, "<Return>", ok});
    tcl.eval({"bind", d.top, "<KP_Enter>", ok});
    tcl.eval({"bind", d.top, "<Escape>", cancel});
    tcl.eval({"focus", d.entries.front().second});
}

bool MainWindow::apply_custom_dialog() {
    CustomDialog& d = custom_dialog_;
    std::string text;
    for (size_t i = 0; i < d.entries.size(); ++i) {
        const std::string value = trim_white_space(tcl.call({d.entries[i].second, "get"}));
        if (value.empty() && FIELDS[i].optional) continue;
        // A comma would end the field in the text the values are read from:
        // a decimal comma is named here, not as some other field's fault.
        if (value.find(',') != std::string::npos || value.find('=') != std::string::npos) {
            tcl.eval({d.message, "configure", "-text",
                      std::string(FIELDS[i].label) + ": '" + value + "' is not a number"});
            return false;
        }
        if (!text.empty()) text += ',';
        text += FIELDS[i].key;
        text += '=';
        text += value;
    }
    ParsedTarget parsed = parse_custom_target(text);
    if (!parsed.target) {
        // The engine names the field by its key; the dialog by its label.
        std::string message = parsed.error;
        for (const Field& field : FIELDS) {
            const std::string key = std::string(field.key) + ": ";
            if (message.starts_with(key)) {
                message = std::string(field.label) + ": " + message.substr(key.size());
                break;
            }
        }
        tcl.eval({d.message, "configure", "-text", message});
        return false;
    }
    tcl.eval({"destroy", d.top});
    set_custom_target(*parsed.target);
    return true;
}

}  // namespace quellaro
