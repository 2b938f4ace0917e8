// What only the Windows window needs: where a window program's command-line
// texts go, following a move between monitors of different scales, and the
// inspection door the tests under Wine read the window through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/tk.hpp"

namespace quellaro {

class MainWindow;

// The window handle Tk names as hexadecimal text ("winfo id" of a widget,
// "wm frame" of a top-level); 0 when the text names none.
std::uintptr_t native_handle(std::string_view text);

// Shows --help, --version or a usage error as a window program must: on
// the standard stream it was given when there is one (a console program or
// a script piping it), in a message box otherwise. `error` picks standard
// error and the error icon.
void show_command_line_text(const std::string& text, bool error);

// From now on, a move to a monitor of another scale re-scales the window:
// Windows suggests the new rectangle, and every pixel figure and font
// follows the new scale.
void follow_monitor_scale(tk::Interp& tcl, const std::string& root, MainWindow& app);

// When QUELLARO_TEST_DDE names a server, answers DDE requests under that
// name, so tests under Wine can read the window they act on. Nothing when
// the variable is not set.
void serve_test_dde(tk::Interp& tcl);

}  // namespace quellaro
