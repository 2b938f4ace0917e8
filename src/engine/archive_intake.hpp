// The inputs of an archive run: names streamed from a list (one a line, or
// NUL-separated so that any name passes), folders walked one level or
// whole, one machine's share of them, and the batch's order, without
// holding the paths more than once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive_options.hpp"
#include "engine/records.hpp"

namespace quellaro {

// Calls `each` with every name of the list at `path` ("-": standard input),
// in order: names end in a line break (a CR before it is dropped, as lists
// written on Windows have it) or, with `null_separated`, in a NUL byte. An
// empty name (a blank line) is passed over; the last name needs no end.
// The failure in words, or nothing.
std::optional<std::string> read_name_list(const std::string& path, bool null_separated,
                                          const std::function<void(std::string&&)>& each);

// The share (1..count) a path belongs to: from a hash of its bytes alone, so
// every machine computes it alike from the path, whatever else the inputs
// hold, and a file keeps its share when the list grows.
unsigned share_of(std::string_view path, unsigned count);

// What the batch sorts a path by: its base name lower-cased, as UTF-8 whose
// byte order is the order of its code points (a byte that is no UTF-8
// counts as U+FFFD), as plan_batch orders.
std::string name_order_key(std::string_view path);

struct ArchivePlan {
    std::vector<std::string> queue;  // supported, each once, in the batch's order
    int unsupported = 0;             // for their extension, or no file nor folder
    std::vector<std::string> unreadable_folders;
    std::size_t other_shares = 0;  // files left to the other shares
    // Of `unsupported`, how many were named themselves (not found in a
    // folder), and the first UNSUPPORTED_NAMED_KEPT of their names: a gate
    // asked about them must not pass them unseen.
    std::size_t unsupported_named_count = 0;
    std::vector<std::string> unsupported_named;
};
inline constexpr std::size_t UNSUPPORTED_NAMED_KEPT = 20;

// The Error text of a folder that could not be listed.
inline constexpr std::string_view TEXT_CANNOT_READ_FOLDER = "Cannot read folder";

// That folder's failure record: its File Path is the folder, as given.
ResultRecord folder_failure_record(const std::string& folder);

// Puts `record` into `records` (in the batch's order: by name_order_key of
// their paths, stable) where its path sorts, after any of an equal key.
void insert_in_name_order(std::vector<ResultRecord>& records, ResultRecord record);

// Takes paths one at a time and plans the batch from them as plan_batch
// does (the first of repeated paths counts; stable by name), keeping each
// path once.
class ArchiveIntake {
  public:
    ArchiveIntake(bool recursive, std::optional<Shard> shard)
        : recursive_(recursive), shard_(shard) {}

    // A file or folder. A folder gives the regular files directly inside
    // it (links followed), or with `recursive` every one below it (links to
    // folders are not followed, so a loop cannot hold the walk); its other
    // entries (a FIFO, a dangling link) count as unsupported. Anything else
    // is taken as a file, so a listed name that names nothing gets its
    // "File not found" record when measured.
    void add(std::string path);

    ArchivePlan finish();

  private:
    void add_file(std::string path, bool named);
    void add_folder(const std::string& folder);
    void add_unsupported_named(std::string path);

    bool recursive_;
    std::optional<Shard> shard_;
    // The planned paths in the order they came (which is the order of their
    // first mention), each held once: sorting goes by their places.
    std::vector<std::string> paths_;
    ArchivePlan plan_;
};

}  // namespace quellaro
