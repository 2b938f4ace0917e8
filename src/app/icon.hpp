// The window icon and the folder pictograph of the guide text.
#pragma once

#include <string>

#include "tk.hpp"

namespace quellaro {

// Sets the window icon from a Windows .ico file. Any failure (missing file,
// unreadable or malformed icon) leaves the default icon and returns false.
bool set_window_icon(tk::Interp& tcl, const std::string& window,
                     const std::string& ico_path) noexcept;

// A Tk photo image of a file folder, drawn in place of U+1F4C1, which Tk 8.6
// on X11 cannot render. Returns the image name, or "" when unavailable.
std::string folder_pictograph_image(tk::Interp& tcl) noexcept;

}  // namespace quellaro
