// Where a bare program name is looked for on Windows: in the folders of PATH
// and nowhere else. CreateProcessW's own search tries the program's folder,
// the current directory and the system folders before PATH, so Quellaro
// started from a folder holding someone else's ffmpeg.exe (a download folder,
// a shared drive) would run that file.
#pragma once

#include <optional>
#include <string>

namespace quellaro::process {

// The full path of the first existing file (not a folder) called `name`, with
// ".exe" added when the name has no extension, in the folders of `path_list`
// (PATH's form: separated by ';', a folder possibly in double quotes), in
// order. Folders that are not fully qualified are passed over, since they
// would be taken from the current directory or drive.
std::optional<std::wstring> find_program_on_path(const std::wstring& name,
                                                 const std::wstring& path_list);

// The same over the PATH of this process as it is now.
std::optional<std::wstring> find_program_on_path(const std::wstring& name);

}  // namespace quellaro::process
