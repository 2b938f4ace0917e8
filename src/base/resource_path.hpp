// Where the running program is, and the resources that travel with it.
#pragma once

#include <string>
#include <string_view>

namespace quellaro {

// The directory that holds the running executable (no trailing separator).
std::string program_directory();

// The program's resource directory joined with relative_path; not tested
// for existence.
std::string resource_path(std::string_view relative_path);
// The same for a program in program_dir: <program_dir>/resources when that
// directory exists, else <program_dir>/../share/quellaro.
std::string resource_path_in(std::string_view program_dir, std::string_view relative_path);

}  // namespace quellaro
