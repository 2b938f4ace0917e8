// The status bar: the status text along the window's foot with the running
// batch's progress at its right end, and the Cancel button, which stands
// among the window's buttons but belongs to the batch's progress.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/display_scale.hpp"
#include "app/tk.hpp"

namespace quellaro {

class StatusBar {
  public:
    // The bar goes into `parent`, the Cancel button into `button_parent`;
    // the window packs both. `on_cancel` runs when Cancel is pressed.
    StatusBar(tk::Interp& interp, const DisplayScale& scale, const std::string& parent,
              const std::string& button_parent, std::function<void()> on_cancel);
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    // The status text (its Tcl variable); UI thread only.
    std::string status() const;
    void set_status(std::string_view text);

    // A fraction 0..1 of the running batch.
    void set_progress(double fraction);
    double progress() const;

    void enable_cancel(bool enabled);

    // Sets every pixel figure of the bar from the scale.
    void apply_pixel_figures();

    // The path names, fixed once the bar is built, and the Tcl variable
    // behind the text: for the window's layout and for programs that drive
    // the window (tests, benchmarks).
    struct Widgets {
        std::string bar, progress_bar, cancel_btn, status_var;
    };
    const Widgets& widgets() const { return widgets_; }

  private:
    tk::Interp& tcl_;
    const DisplayScale& scale_;
    tk::Commands commands_;
    Widgets widgets_;
};

}  // namespace quellaro
