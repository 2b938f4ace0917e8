// The Windows command line rules over UTF-8 text, so the joining is checked
// on any platform.
#pragma once

#include <string>
#include <vector>

#include "measure/win_argv.hpp"

inline std::string join_windows_command_line_utf8(const std::vector<std::string>& argv) {
    return quellaro::process::join_windows_command_line(argv);
}
