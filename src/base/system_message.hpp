// Windows' own words for an error code, as the program shows them.
#pragma once

#ifdef _WIN32

#include <string>

namespace quellaro {

// The system's message for a Windows error code, in UTF-8, without the line
// break Windows ends it with; "Windows error N" where it has none.
std::string windows_system_message(unsigned long code);

}  // namespace quellaro

#endif
