#include "app/status_bar.hpp"

#include <algorithm>
#include <utility>

namespace quellaro {

namespace {

// Wide enough to read at a glance, narrow enough to leave the text its room.
constexpr int PROGRESS_BAR_WIDTH = 160;

}  // namespace

StatusBar::StatusBar(tk::Interp& interp, const DisplayScale& scale, const std::string& parent,
                     const std::string& button_parent, std::function<void()> on_cancel)
    : tcl_(interp), scale_(scale), commands_(interp) {
    widgets_.bar = parent + ".status_bar";
    widgets_.progress_bar = widgets_.bar + ".progress_bar";
    widgets_.cancel_btn = button_parent + ".cancel_btn";
    widgets_.status_var = "::quellaro::status_var";

    const std::string cancel =
        commands_.add("button", [on_cancel = std::move(on_cancel)](tk::Args) { on_cancel(); });
    tcl_.eval({"ttk::button", widgets_.cancel_btn, "-text", "Cancel", "-command", cancel});
    enable_cancel(false);

    tcl_.eval({"namespace", "eval", "::quellaro", ""});
    set_status("Ready");
    tcl_.eval({"ttk::label", widgets_.bar, "-textvariable", widgets_.status_var, "-relief",
               "sunken", "-anchor", "w"});
    tcl_.eval({"ttk::progressbar", widgets_.progress_bar, "-orient", "horizontal", "-mode",
               "determinate", "-maximum", 1.0, "-value", 0.0});
    apply_pixel_figures();
}

std::string StatusBar::status() const {
    return tcl_.get_var(widgets_.status_var);
}

void StatusBar::set_status(std::string_view text) {
    tcl_.set_var(widgets_.status_var, text);
}

void StatusBar::set_progress(double fraction) {
    tcl_.eval({widgets_.progress_bar, "configure", "-value", std::clamp(fraction, 0.0, 1.0)});
}

double StatusBar::progress() const {
    return std::stod(tcl_.call({widgets_.progress_bar, "cget", "-value"}));
}

void StatusBar::enable_cancel(bool enabled) {
    tcl_.eval({widgets_.cancel_btn, "configure", "-state", enabled ? "normal" : "disabled"});
}

void StatusBar::apply_pixel_figures() {
    const auto px = [this](int at_96_dpi) { return scale_.px(at_96_dpi); };
    const int bar_width = px(PROGRESS_BAR_WIDTH);
    tcl_.eval({widgets_.bar, "configure", "-padding",
               tk::Obj::list({px(5), px(2), px(5) + bar_width + px(6), px(2)})});
    // Inside the bar at its right end. Placed, so the bar keeps the label's
    // height; the text gives way before it runs under the bar.
    tcl_.eval({widgets_.progress_bar, "configure", "-length", bar_width});
    tcl_.eval({"place", widgets_.progress_bar, "-in", widgets_.bar, "-relx", 1.0, "-x", px(-3),
               "-rely", 0.5, "-anchor", "e", "-relheight", 0.6});
}

}  // namespace quellaro
