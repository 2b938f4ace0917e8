// What a desktop reads from a top-level window, kept apart from the tests
// because Xlib's macros clash with GoogleTest's names.
#pragma once

#include <string>

namespace quellaro::testing {

// The window's WM_CLASS as "instance,Class"; "" when unreadable.
std::string wm_class(unsigned long window);

// How many images the window's _NET_WM_ICON holds.
int wm_icon_images(unsigned long window);

}  // namespace quellaro::testing
