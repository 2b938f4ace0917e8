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

// A value's colour class as one letter of a tone pattern, and back.
char tone_letter(std::string_view tag) {
    if (tag == "value_good") return 'g';
    if (tag == "value_warn") return 'w';
    return 'n';
}

const char* tone_colour(char letter) {
    switch (letter) {
        case 'g':
            return palette::VALUE_GOOD;
        case 'w':
            return palette::VALUE_WARN;
        default:
            return palette::VALUE_NORMAL;
    }
}

}  // namespace

std::string MainWindow::value_tag_at(const std::string& index) const {
    for (std::string& tag :
         tk::list_elements(tcl.raw(), tcl.eval({result_text, "tag", "names", index}).get())) {
        if (!tag.starts_with("tone_")) continue;
        const std::string colour = tcl.call({result_text, "tag", "cget", tag, "-foreground"});
        if (colour == palette::VALUE_GOOD) return "value_good";
        if (colour == palette::VALUE_WARN) return "value_warn";
        return "value_normal";
    }
    return "";
}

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
    // The rows' marks, redrawn from the new ones.
    const size_t slot = chosen_slot();
    for (auto& [pattern, image] : mark_images_) {
        size_mark_image(image.name);
        image.drawn = false;
        draw_mark_image(image, pattern[slot] == 'p');
    }
}

std::vector<const Target*> MainWindow::target_slots() const {
    std::vector<const Target*> slots;
    for (const Target& t : builtin_targets()) slots.push_back(&t);
    slots.push_back(&custom_);
    return slots;
}

size_t MainWindow::chosen_slot() const {
    const std::vector<Target>& all = builtin_targets();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].key == target_.key) return i;
    return all.size();
}

std::string MainWindow::tone_tag(const std::string& pattern) {
    std::string tag = "tone_" + pattern;
    if (tones_.try_emplace(pattern, pattern[chosen_slot()]).second) {
        // Made bold at once; only the colour follows the chosen target.
        const tk::Obj bold = tcl.eval({result_text, "tag", "cget", "value_good", "-font"});
        tcl.eval({result_text, "tag", "configure", tag, "-font", bold, "-foreground",
                  tone_colour(pattern[chosen_slot()])});
    }
    return tag;
}

std::string MainWindow::mark_image(const std::string& pattern) {
    auto [it, made] = mark_images_.try_emplace(pattern);
    if (made) {
        it->second.name = tcl.call({"image", "create", "photo"});
        size_mark_image(it->second.name);
        draw_mark_image(it->second, pattern[chosen_slot()] == 'p');
    }
    return it->second.name;
}

void MainWindow::size_mark_image(const std::string& image) {
    tcl.eval({image, "configure", "-width", tcl.call({"image", "width", pass_mark}), "-height",
              tcl.call({"image", "height", pass_mark})});
}

void MainWindow::draw_mark_image(MarkImage& image, bool pass) {
    // Every row that shows the image is told of a change, so an image that
    // shows the same mark on the new target is left alone.
    if (image.drawn && image.pass == pass) return;
    // "set": the mark's clear pixels must clear the other mark's stroke.
    tcl.eval({image.name, "copy", pass ? pass_mark : fail_mark, "-compositingrule", "set"});
    image.drawn = true;
    image.pass = pass;
}

void MainWindow::recolour() {
    const size_t slot = chosen_slot();
    for (auto& [pattern, shown] : tones_) {
        // Recolouring a tag redraws every range it covers: only a change is
        // made.
        if (shown == pattern[slot]) continue;
        shown = pattern[slot];
        tcl.eval({result_text, "tag", "configure", "tone_" + pattern, "-foreground",
                  tone_colour(shown)});
    }
    for (auto& [pattern, image] : mark_images_) draw_mark_image(image, pattern[slot] == 'p');
}

void MainWindow::write_verdict_mark(const ResultRow& row) {
    if (row.line <= 0) return;
    const std::string n = std::to_string(row.line);
    const std::string start = n + ".0";
    std::string pattern;
    if (row.state == RowState::Measured) {
        if (const std::optional<ResultRecord> record = row.record())
            for (const Target* slot : target_slots()) {
                const std::optional<Verdict> verdict = judge(*slot, *record);
                if (!verdict) {
                    pattern.clear();
                    break;
                }
                pattern += verdict->pass ? 'p' : 'f';
            }
    }
    const std::string wanted = pattern.empty() ? "" : mark_image(pattern);
    if (!tcl.call({result_text, "dump", "-image", start, start + " + 1 chars"}).empty()) {
        // A mark that stays as it was is left alone: Tk lets go of an
        // embedded image by a search through every use of it, so replacing
        // thousands of marks would take long.
        if (tcl.call({result_text, "image", "cget", start, "-image"}) == wanted) return;
        tcl.eval({result_text, "delete", start});
    }
    if (wanted.empty()) return;
    // A name of its own: Tk makes a taken name unique by trying "#1", "#2"
    // and so on, a search per mark that thousands of rows make slow.
    tcl.eval({result_text, "image", "create", start, "-image", wanted, "-align", "center", "-name",
              "verdict" + std::to_string(++marks_made_)});
    std::vector<tk::Obj> tags{"filename", stripe_tag(row.stripe)};
    if (graph_ && graph_->selected_line() == row.line) tags.emplace_back("selected_row");
    for (const tk::Obj& tag : tags) tcl.eval({result_text, "tag", "add", tag, start});
}

void MainWindow::write_ended_cells(const ResultRow& row) {
    if (!row.outcome) return;
    std::optional<Cells> shown;
    std::array<std::string, 3> tones;
    for (const Target* slot : target_slots()) {
        std::optional<Cells> cells = cells_of(*row.outcome, *slot);
        if (!cells) return;
        if (!cells->error)
            for (size_t k = 0; k < 3; ++k) tones[k] += tone_letter(cells->values[2 * k + 1]);
        if (!shown) shown = std::move(cells);
    }
    if (shown->error) {
        write_cells_toned(row, *shown, {});
        return;
    }
    write_cells_toned(row, *shown, {tone_tag(tones[0]), tone_tag(tones[1]), tone_tag(tones[2])});
}

void MainWindow::write_cells(const ResultRow& row, const Cells& cells) {
    std::array<std::string, 3> tags;
    const size_t slots = target_slots().size();
    for (size_t k = 0; k < 3; ++k) {
        const std::string& tag = cells.values[2 * k + 1];
        const bool tone = tag == "value_good" || tag == "value_warn" || tag == "value_normal";
        tags[k] = tone && !cells.error ? tone_tag(std::string(slots, tone_letter(tag))) : tag;
    }
    write_cells_toned(row, cells, tags);
}

void MainWindow::rejudge_rows() {
    for (const ResultRow& row : results_.rows()) {
        if (row.line <= 0 || row.state != RowState::Measured || !row.outcome) continue;
        const std::string n = std::to_string(row.line);
        // The cells from the first tab on; the name before it stays.
        const std::string tab =
            tcl.call({result_text, "search", "-exact", "\t", n + ".0", n + ".end"});
        if (!tab.empty()) tcl.eval({result_text, "delete", tab, n + ".end"});
        write_ended_cells(row);
        write_verdict_mark(row);
    }
}

void MainWindow::apply_target(const Target& target) {
    target_ = target;
    show_target();
    // New custom values judge the rows anew in their custom slot; any other
    // switch only recolours.
    if (custom_stale_) {
        custom_stale_ = false;
        rejudge_rows();
        // The selected row's highlight over its new cells.
        if (graph_)
            if (const std::optional<int> line = graph_->selected_line()) graph_->row_ended(*line);
    }
    recolour();
    // The selected row's graph tells the verdict on the new target.
    if (graph_ && graph_->is_open()) graph_->redraw();
    if (!batch_.running() && !closing_shown_.empty() && status() == closing_shown_) {
        closing_shown_ = with_pass_count(closing_status_, results_.rows(), target_);
        set_status(closing_shown_);
    }
}

void MainWindow::use_settings(std::unique_ptr<SettingsStore> store) {
    settings_ = std::move(store);
    custom_ = settings_->values().custom;
    custom_stale_ = true;
    show_dual_mono(settings_->values().dual_mono);
    apply_target(chosen_target(settings_->values()));
}

void MainWindow::use_target_for_run(const Target& target) {
    if (target.key == CUSTOM_KEY) {
        custom_ = target;
        custom_stale_ = true;
    }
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
    custom_stale_ = true;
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
