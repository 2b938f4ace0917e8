// Paths as the program holds them: UTF-8 text. These turn them into file
// system paths and answer the few questions asked of them, the same way
// wherever a path comes from (a dialog, a drop, the program's own folder).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quellaro {

// On Windows the UTF-8 text becomes UTF-16; elsewhere the bytes go through
// untouched, since a file name there need not be valid UTF-8 at all.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_from_path(const std::filesystem::path& path);

// Whether a path names an existing directory or regular file, links
// followed. Any doubt counts as "no": no error, and a path holding a NUL
// (which no file name can) names nothing, rather than the shorter path the
// system calls would see.
bool is_directory_path(std::string_view path);
bool is_regular_file_path(std::string_view path);

// Whether the system refuses to open the file at path for reading because
// this user may not (POSIX: EACCES, EPERM; Windows: access denied, or
// another program holding it without sharing it for reading). Any other
// outcome, the file opening well included, is "no".
bool reading_is_refused(std::string_view path);

// The characters that separate path components: Windows also splits at "/";
// elsewhere only "/" separates, since a backslash is an ordinary character in
// a POSIX name. The first is the one a joined path gets.
#ifdef _WIN32
inline constexpr std::string_view PATH_SEPARATORS = "\\/";
#else
inline constexpr std::string_view PATH_SEPARATORS = "/";
#endif

// The last component of a path: everything after its last separator.
std::string_view last_component(std::string_view path);

// dir and name joined with the platform's separator, none added when dir
// already ends in one.
std::string join_path(std::string_view dir, std::string_view name);

// path as it must be given to ffmpeg, which reads "name:..." (and a few
// "name,...:" forms) as a protocol URL rather than a file: "pipe:0.wav" would
// read standard input. A relative path is written "./path", which names the
// same file and is never a protocol; an absolute one, and on Windows any path
// with a drive letter (ffmpeg takes "C:x" as a file there), stays as it is.
std::string path_for_ffmpeg(std::string_view path);

}  // namespace quellaro
