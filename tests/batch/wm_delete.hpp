// Closing a window the way a window manager does, kept apart from the tests
// because Xlib's macros clash with GoogleTest's names.
#pragma once

namespace quellaro::testing {

// Sends WM_DELETE_WINDOW to the window; false when the display or the send
// failed.
bool send_delete_window(unsigned long window);

}  // namespace quellaro::testing
