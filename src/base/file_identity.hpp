// Which file a path names, whatever its spelling: two paths name the same
// file when a link, a "./" or a second hard link leads to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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
#endif

// The identity of the regular file standard output writes to; nothing when
// it goes elsewhere (a terminal, a pipe, a device).
std::optional<FileIdentity> standard_output_identity();

}  // namespace quellaro
