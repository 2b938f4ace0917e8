// The target bar, below the window's buttons: the delivery target's chooser,
// the custom target's dialog, the rules of the chosen target, and the
// dual-mono checkbox. It keeps the choice and remembers it in the settings
// store; what a choice changes elsewhere (the table's colours, the graph,
// the pass count) the window wires to its hooks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/display_scale.hpp"
#include "app/tk.hpp"
#include "engine/settings.hpp"
#include "engine/targets.hpp"

namespace quellaro {

class TargetBar {
  public:
    struct Hooks {
        // The chosen target changed; `custom_changed`: the custom values
        // did too, since the last call.
        std::function<void(bool custom_changed)> target_changed;
        // Dual mono was chosen on or off.
        std::function<void(bool on)> dual_mono_changed;
    };
    // The bar's frame goes into `parent`, for the window to pack; the custom
    // dialog is a toplevel of `root`, and Alt+T reaches the chooser from
    // anywhere in it.
    TargetBar(tk::Interp& interp, const DisplayScale& scale, std::string root,
              const std::string& parent, Hooks hooks);
    TargetBar(const TargetBar&) = delete;
    TargetBar& operator=(const TargetBar&) = delete;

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
    void choose_target(std::string_view key);
    // New custom values from the dialog: remembered, and chosen.
    void set_custom_target(const Target& custom);

    // The custom target's dialog; `apply` checks the entries and, when
    // they make a target, closes it with them.
    void open_custom_dialog();
    // Whether the dialog took its entries; false leaves it open with the
    // message naming the field at fault.
    bool apply_custom_dialog();
    // The dialog's widgets: its toplevel, an entry per field (integrated,
    // tolerance, true-peak, lra, short-term, momentary) and its message line.
    struct CustomDialog {
        std::string top, message;
        std::vector<std::pair<std::string, std::string>> entries;  // field, entry
    };
    const CustomDialog& custom_dialog() const { return custom_dialog_; }

    // Dual mono: whether mono tracks are measured as two loudspeakers play
    // them (3 LU louder than as one channel), as the checkbox shows. Off
    // unless chosen, and remembered with the other settings.
    bool dual_mono() const { return dual_mono_; }
    void set_dual_mono(bool on);

    // Sets every pixel figure of the bar from the scale.
    void apply_pixel_figures();

    // The path names, fixed once the bar is built: for the window's layout
    // and for programs that drive the window (tests, the screenshot).
    struct Widgets {
        std::string frame, label, box, custom_btn, rules_label, dual_mono_btn;
    };
    const Widgets& widgets() const { return widgets_; }

  private:
    // The chooser and the rules beside it show target_.
    void show_target();
    // target_ becomes `target`, and the hook hears of it.
    void apply_target(const Target& target);
    // The checkbox and the hook follow `on`; nothing is remembered.
    void show_dual_mono(bool on);
    // The rules wrap at the width the row leaves them.
    void fit_rules();

    tk::Interp& tcl_;
    const DisplayScale& scale_;
    const std::string root_;
    Hooks hooks_;
    tk::Commands commands_;
    Widgets widgets_;
    std::string dual_mono_var_;
    int rules_chrome_ = 0;
    bool dual_mono_ = false;
    // The custom values changed since the hook last heard of a choice.
    bool custom_changed_ = false;
    Target target_ = default_target();
    Target custom_ = default_custom_target();
    std::unique_ptr<SettingsStore> settings_ = std::make_unique<SettingsStore>("");
    CustomDialog custom_dialog_;
};

}  // namespace quellaro
