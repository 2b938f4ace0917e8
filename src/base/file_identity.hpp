// Which file a path names, whatever its spelling: two paths name the same
// file when a link, a "./" or a second hard link leads to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quellaro {

// On POSIX the device and inode; on Windows the volume serial number and
// the file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file a path names, links followed; nothing when the
// path names nothing that can be asked.
std::optional<FileIdentity> file_identity(std::string_view path);

#ifdef _WIN32
// The identity of the file an open handle (a HANDLE) refers to.
std::optional<FileIdentity> handle_identity(void* handle);
#else
// The identity of the file an open descriptor refers to: what was opened,
// whatever its name names by now.
std::optional<FileIdentity> descriptor_identity(int fd);
// The identity a stat or fstat already read, for callers that need the rest
// of it too (the kind of file, its mode).
FileIdentity stat_identity(const struct stat& st);
#endif

// The identity of the regular file standard output writes to; nothing when
// it goes elsewhere (a terminal, a pipe, a device).
std::optional<FileIdentity> standard_output_identity();

}  // namespace quellaro
