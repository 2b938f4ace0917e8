// How much larger than on a 96-dpi screen the window is drawn. Every pixel
// figure of the window is written as it is at 96 dpi and goes through px(),
// so the layout at any scale is the 96-dpi layout enlarged, in step with the
// fonts, which Tk sizes in points.
#pragma once

#include <string>

#include "tk.hpp"

namespace quellaro {

struct DisplayScale {
    // Dots per inch of the screen, whole; never below 96, since a layout
    // made for 96 dpi has room enough for the smaller text of a coarser
    // screen.
    int dpi = 96;

    // A length given as on a 96-dpi screen, in pixels of this screen,
    // rounded to the nearest pixel. Exactly the length itself at 96 dpi.
    int px(int at_96_dpi) const;
    double factor() const { return dpi / 96.0; }
};

// The scale for Tk's pixels per point (`tk scaling`): 96 dpi is 96/72.
// Anything not a positive finite number counts as 96 dpi.
DisplayScale display_scale_for(double pixels_per_point);

// The scale of the screen that window is on, as Tk sees it. The same on
// every platform: Tk takes its pixels per point from the X server's screen
// size, or from the system's dpi on Windows.
DisplayScale display_scale(tk::Interp& tcl, const std::string& window);

}  // namespace quellaro
