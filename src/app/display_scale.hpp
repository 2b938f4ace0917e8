// How much larger than on a 96-dpi screen the window is drawn. Every pixel
// figure of the window is written as it is at 96 dpi and goes through px(),
// so the layout at any scale is the 96-dpi layout enlarged, in step with the
// fonts, which Tk sizes in points.
#pragma once

#include <string>

#include "app/tk.hpp"

namespace quellaro {

struct DisplayScale {
    // In per cent of 96 dpi, in the quarter steps that desktops offer
    // (100, 125, 150, ...); never below 100.
    int percent = 100;

    // A length given as on a 96-dpi screen, in pixels of this screen,
    // rounded to the nearest pixel. Exactly the length itself at 100%.
    int px(int at_96_dpi) const;
};

// The scale for Tk's pixels per point (`tk scaling`), where 96 dpi is
// 96/72: the nearest quarter step. Screens report their size in whole
// millimetres, and fonts have room to spare in every figure, so a screen of
// 95.9 or 100 dpi is drawn exactly as at 96. Anything not a positive finite
// number counts as 96 dpi.
DisplayScale display_scale_for(double pixels_per_point);

// The scale of the screen that window is on: the pixels per point that its
// fonts are drawn at. Tk's own scaling on every platform (from the system's
// dpi on Windows, from the screen's size on X11), except where an X11
// desktop sets Xft.dpi, which Tk's fonts follow instead.
DisplayScale display_scale(tk::Interp& tcl, const std::string& window);

}  // namespace quellaro
