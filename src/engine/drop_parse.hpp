// Turning a drop into file paths: the payload's own list syntax, the repair of
// names that older tkdnd releases mangle, and the one-level folder expansion.
// Nothing here needs a window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"

namespace quellaro {

// The characters that separate paths in a payload: Unicode White_Space and
// the separator controls U+001C..U+001F.
bool is_drop_space(char32_t c);

// The paths of a drop payload, in order. Paths are separated by white space;
// when the payload holds a "{", a "{" that has a later "}" which is not its
// next character opens a group reaching to that first "}". Backslashes and
// quotes are ordinary characters. Never yields an empty path.
std::vector<std::string> parse_drop_data(std::string_view payload);

// The elements of a payload that is a list in the exact form Tcl writes
// lists (splitting and merging it back gives the same string), else nothing.
// Tcl decides this; the Tk layer supplies it.
using ListSplitter = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

// The paths of a drop. tkdnd hands over the string form of a Tcl list, which
// quotes some names with backslashes and leaves some Unicode spaces inside a
// name unquoted; only a list parse inverts that exactly. So a payload in
// Tcl's own list form gives its elements, exactly; any other payload goes by
// parse_drop_data.
std::vector<std::string> drop_paths(std::string_view payload, const ListSplitter& split);

// tkdnd before 2.9 decodes the %XX escapes of file URIs one byte to one
// character, so a UTF-8 name arrives as a run of U+0080..U+00FF characters.
// Puts every such run that spells a well-formed UTF-8 sequence back together;
// everything else stays as it is.
std::string repair_latin1_mojibake(std::string_view text);

// parse_drop_data for a payload from such a tkdnd release. Each path is taken
// in repaired form, unless only the form as received names something on disk
// (a real file called "Ã©.wav" stays "Ã©.wav"). names_something answers for
// one path; the paths are those of the repaired payload, so a repaired name
// holding U+0085 or U+00A0 bytes is not cut apart.
std::vector<std::string> parse_mojibake_drop_data(
    std::string_view payload, const std::function<bool(const std::string&)>& names_something);

// drop_paths for a payload from such a tkdnd release: each element, or each
// path of parse_mojibake_drop_data, is repaired on its own, with the same
// preference for a name that exists.
std::vector<std::string> mojibake_drop_paths(
    std::string_view payload, const ListSplitter& split,
    const std::function<bool(const std::string&)>& names_something);

// The regular files a drop stands for, in order: a folder gives each direct
// entry that is a regular file (links followed) in the order the file system
// lists them, a regular file gives itself, anything else gives nothing.
// Folders whose listing fails are named in unreadable_folders; whatever else
// was dropped is still collected. A folder's entries that are neither
// regular files nor folders (a dangling link, a FIFO, a device) are counted
// in skipped_entries, for the batch to count with the files it skips.
struct DroppedFiles {
    std::vector<std::string> files;
    std::vector<std::string> unreadable_folders;
    int skipped_entries = 0;
};

// The names of a directory's entries in listing order; throws on failure.
using DirectoryLister = std::function<std::vector<std::string>(const std::string& dir)>;
std::vector<std::string> list_directory(const std::string& dir);

DroppedFiles collect_dropped_files(const std::vector<std::string>& tokens,
                                   const DirectoryLister& lister = list_directory);

// The status text for folders that could not be read.
std::string unreadable_folders_text(const std::vector<std::string>& folders);

}  // namespace quellaro
