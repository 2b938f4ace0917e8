#include "app/target_bar.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "app/palette.hpp"
#include "app/window_text.hpp"

namespace quellaro {

namespace {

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

}  // namespace

TargetBar::TargetBar(tk::Interp& interp, const DisplayScale& scale, std::string root,
                     const std::string& parent, Hooks hooks)
    : tcl_(interp),
      scale_(scale),
      root_(std::move(root)),
      hooks_(std::move(hooks)),
      commands_(interp) {
    Widgets& w = widgets_;
    w.frame = parent + ".target_frame";
    w.label = w.frame + ".target_label";
    w.box = w.frame + ".target_box";
    w.custom_btn = w.frame + ".custom_btn";
    w.rules_label = w.frame + ".rules_label";
    w.dual_mono_btn = w.frame + ".dual_mono_btn";

    tcl_.eval({"ttk::frame", w.frame});
    tcl_.eval({"ttk::label", w.label, "-text", "Target:", "-underline", 0});
    std::vector<std::string> names;
    for (const Target& t : builtin_targets()) names.push_back(t.name);
    names.emplace_back(CUSTOM_NAME);
    tcl_.eval({"ttk::combobox", w.box, "-state", "readonly", "-width", CHOOSER_CHARS, "-values",
               tk::Obj::list(names)});
    const std::string chosen = commands_.add("target", [this](tk::Args) {
        const int index = std::stoi(tcl_.call({widgets_.box, "current"}));
        const std::vector<Target>& all = builtin_targets();
        if (index >= 0 && static_cast<size_t>(index) < all.size())
            choose_target(all[static_cast<size_t>(index)].key);
        else if (static_cast<size_t>(index) == all.size())
            choose_target(CUSTOM_KEY);
    });
    tcl_.eval({"bind", w.box, "<<ComboboxSelected>>", chosen});
    const std::string edit = commands_.add("target", [this](tk::Args) { open_custom_dialog(); });
    tcl_.eval({"ttk::button", w.custom_btn, "-text", "Custom...", "-command", edit});
    tcl_.eval({"ttk::label", w.rules_label, "-text", ""});
    // What the label adds around its text (the theme's border and padding),
    // read while it has none.
    rules_chrome_ = std::stoi(tcl_.call({"winfo", "reqwidth", w.rules_label}));
    tcl_.eval({"pack", w.label, "-side", "left"});
    tcl_.eval({"pack", w.box, "-side", "left"});
    tcl_.eval({"pack", w.custom_btn, "-side", "left"});
    tcl_.eval({"pack", w.rules_label, "-side", "left", "-fill", "x", "-expand", 1});
    // The rules take what the row leaves them, and a target's rules can be
    // longer than that at the smallest window or a large scale: they wrap
    // at the width they are given rather than run past the window's edge.
    const std::string fit = commands_.add("target", [this](tk::Args) { fit_rules(); });
    tcl_.eval({"bind", w.rules_label, "<Configure>", fit});
    // Alt+T reaches the chooser from anywhere in the window, as the label's
    // underline says.
    const std::string focus = commands_.add("target", [this](tk::Args) {
        tcl_.eval({"focus", widgets_.box});
        throw tk::Break{};
    });
    tcl_.eval({"bind", root_, "<Alt-t>", focus});
    tcl_.eval({"bind", root_, "<Alt-T>", focus});
    show_target();

    dual_mono_var_ = "::quellaro::dual_mono";
    tcl_.eval({"namespace", "eval", "::quellaro", ""});
    tcl_.set_var(dual_mono_var_, dual_mono_ ? "1" : "0");
    const std::string toggled = commands_.add(
        "dual_mono", [this](tk::Args) { set_dual_mono(tcl_.get_var(dual_mono_var_) == "1"); });
    // At the right end of the target's row, ahead of the rules text, which
    // gives way first: how the next batch measures, beside what it is
    // judged against. The row of buttons has no room left at 150%.
    tcl_.eval({"ttk::checkbutton", w.dual_mono_btn, "-text", "Dual mono", "-variable",
               dual_mono_var_, "-onvalue", 1, "-offvalue", 0, "-command", toggled});
    tcl_.eval({"pack", w.dual_mono_btn, "-side", "right", "-before", w.rules_label});
    apply_pixel_figures();
}

void TargetBar::apply_pixel_figures() {
    const auto px = [this](int at_96_dpi) { return scale_.px(at_96_dpi); };
    tcl_.eval({"pack", "configure", widgets_.custom_btn, "-padx", tk::Obj::list({px(6), px(10)})});
    tcl_.eval({"pack", "configure", widgets_.box, "-padx", tk::Obj::list({px(6), 0})});
    tcl_.eval({"pack", "configure", widgets_.dual_mono_btn, "-padx", tk::Obj::list({px(10), 0})});
}

void TargetBar::fit_rules() {
    const int width = std::stoi(tcl_.call({"winfo", "width", widgets_.rules_label}));
    const int wrap = width - rules_chrome_;
    // Before the first layout the label is a pixel wide: nothing to fit yet.
    if (width <= 1 || wrap <= 0) return;
    if (tcl_.call({widgets_.rules_label, "cget", "-wraplength"}) != std::to_string(wrap))
        tcl_.eval({widgets_.rules_label, "configure", "-wraplength", wrap});
}

void TargetBar::show_target() {
    const std::vector<Target>& all = builtin_targets();
    size_t index = all.size();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].key == target_.key) index = i;
    tcl_.eval({widgets_.box, "current", static_cast<int>(index)});
    tcl_.eval({widgets_.rules_label, "configure", "-text", target_rules_text(target_)});
}

void TargetBar::apply_target(const Target& target) {
    target_ = target;
    show_target();
    const bool custom_changed = custom_changed_;
    custom_changed_ = false;
    if (hooks_.target_changed) hooks_.target_changed(custom_changed);
}

void TargetBar::use_settings(std::unique_ptr<SettingsStore> store) {
    settings_ = std::move(store);
    custom_ = settings_->values().custom;
    custom_changed_ = true;
    show_dual_mono(settings_->values().dual_mono);
    apply_target(chosen_target(settings_->values()));
}

void TargetBar::use_target_for_run(const Target& target) {
    if (target.key == CUSTOM_KEY) {
        custom_ = target;
        custom_changed_ = true;
    }
    apply_target(target);
}

void TargetBar::choose_target(std::string_view key) {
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

void TargetBar::set_custom_target(const Target& custom) {
    custom_ = custom;
    custom_changed_ = true;
    if (std::optional<std::string> failure = settings_->set_custom(custom))
        std::fprintf(stderr, "quellaro: %s\n", failure->c_str());
    choose_target(CUSTOM_KEY);
}

void TargetBar::show_dual_mono(bool on) {
    dual_mono_ = on;
    if (hooks_.dual_mono_changed) hooks_.dual_mono_changed(on);
    if ((tcl_.get_var(dual_mono_var_) == "1") != on) tcl_.set_var(dual_mono_var_, on ? "1" : "0");
}

void TargetBar::set_dual_mono(bool on) {
    show_dual_mono(on);
    if (std::optional<std::string> failure = settings_->set_dual_mono(on))
        std::fprintf(stderr, "quellaro: %s\n", failure->c_str());
}

void TargetBar::open_custom_dialog() {
    CustomDialog& d = custom_dialog_;
    const std::string w = root_ == "." ? "" : root_;
    d.top = w + ".custom_target";
    if (tcl_.call({"winfo", "exists", d.top}) == "1") {
        tcl_.eval({"wm", "deiconify", d.top});
        tcl_.eval({"raise", d.top});
        return;
    }
    d.entries.clear();
    tcl_.eval({"toplevel", d.top});
    tcl_.eval({"wm", "title", d.top, "Custom target"});
    tcl_.eval({"wm", "transient", d.top, root_});
    const std::string body = d.top + ".body";
    tcl_.eval({"ttk::frame", body, "-padding", scale_.px(10)});
    tcl_.eval({"pack", body, "-fill", "both", "-expand", 1});
    const std::string note = body + ".note";
    tcl_.eval({"ttk::label", note, "-text",
               "Leave a highest value empty for no limit. Tolerance 0 asks for the "
               "integrated loudness exactly."});
    tcl_.eval({"grid", note, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady",
               tk::Obj::list({0, scale_.px(8)})});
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
        tcl_.eval({"ttk::label", label, "-text", FIELDS[i].label});
        tcl_.eval({"ttk::entry", entry, "-width", 10});
        if (values[i]) tcl_.eval({entry, "insert", 0, limit_entry(*values[i])});
        tcl_.eval({"grid", label, "-row", row, "-column", 0, "-sticky", "w", "-padx",
                   tk::Obj::list({0, scale_.px(10)})});
        tcl_.eval({"grid", entry, "-row", row, "-column", 1, "-sticky", "ew"});
        d.entries.emplace_back(FIELDS[i].key, entry);
    }
    d.message = body + ".message";
    tcl_.eval({"ttk::label", d.message, "-text", "", "-foreground", palette::ERROR});
    tcl_.eval({"grid", d.message, "-row", row++, "-column", 0, "-columnspan", 2, "-sticky", "w",
               "-pady", tk::Obj::list({scale_.px(8), 0})});
    const std::string buttons = body + ".buttons";
    tcl_.eval({"ttk::frame", buttons});
    tcl_.eval({"grid", buttons, "-row", row, "-column", 0, "-columnspan", 2, "-sticky", "e",
               "-pady", tk::Obj::list({scale_.px(8), 0})});
    const std::string ok = commands_.add("custom", [this](tk::Args) { apply_custom_dialog(); });
    const std::string cancel = commands_.add("custom", [this](tk::Args) {
        tcl_.eval({"destroy", custom_dialog_.top});
    });
    tcl_.eval({"ttk::button", buttons + ".ok", "-text", "Use", "-command", ok});
    tcl_.eval({"ttk::button", buttons + ".cancel", "-text", "Cancel", "-command", cancel});
    tcl_.eval({"pack", buttons + ".cancel", "-side", "right"});
    tcl_.eval(
        {"pack", buttons + ".ok", "-side", "right", "-padx", tk::Obj::list({0, scale_.px(6)})});
    tcl_.eval({"bind", d.top, "<Return>", ok});
    tcl_.eval({"bind", d.top, "<KP_Enter>", ok});
    tcl_.eval({"bind", d.top, "<Escape>", cancel});
    tcl_.eval({"focus", d.entries.front().second});
}

bool TargetBar::apply_custom_dialog() {
    CustomDialog& d = custom_dialog_;
    std::string text;
    for (size_t i = 0; i < d.entries.size(); ++i) {
        const std::string value = trim_white_space(tcl_.call({d.entries[i].second, "get"}));
        if (value.empty() && FIELDS[i].optional) continue;
        // A comma would end the field in the text the values are read from:
        // a decimal comma is named here, not as some other field's fault.
        if (value.find(',') != std::string::npos || value.find('=') != std::string::npos) {
            tcl_.eval({d.message, "configure", "-text",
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
        tcl_.eval({d.message, "configure", "-text", message});
        return false;
    }
    tcl_.eval({"destroy", d.top});
    set_custom_target(*parsed.target);
    return true;
}

}  // namespace quellaro
