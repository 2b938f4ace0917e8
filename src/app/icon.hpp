// The window icon and the folder pictograph of the guide text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/display_scale.hpp"
#include "app/tk.hpp"

namespace quellaro {

// One PNG-compressed image inside a Windows .ico file.
struct IconImage {
    int side;              // in pixels; the directory's 0 means 256
    std::string_view png;  // the entry's bytes, a view into the file
};

// The PNG entries of an .ico file's bytes, largest first. Entries stored as
// bitmaps, and entries whose offset or size reach outside the file, are left
// out; anything that is not an icon directory gives none.
std::vector<IconImage> ico_png_entries(std::string_view file);

// Sets the window icon from a Windows .ico file. Any failure (missing file,
// unreadable or malformed icon) leaves the default icon and returns false.
bool set_window_icon(tk::Interp& tcl, const std::string& window,
                     const std::string& ico_path) noexcept;

// A Tk photo image of a file folder, shown in place of U+1F4C1, which Tk 8.6
// on X11 cannot render: folder.png from the resources, or a plainer folder
// drawn here when that file is missing; 16 pixels square at 96 dpi, larger
// in step with the scale. Made once per interpreter. Returns the image
// name, or "" when Tk could make no image at all.
std::string folder_pictograph_image(tk::Interp& tcl, const DisplayScale& scale) noexcept;

}  // namespace quellaro
