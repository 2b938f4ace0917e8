// quellaro-scan's options for archives: the results database, inputs read
// from a list or folders walked whole, a share of the inputs for one of
// several machines, and the `merge` that joins the shares' outputs. Read
// without any window; command_line.cpp hands them over here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellaro {

// Share `index` of `count`, counted from 1: "--shard 1/4" is the first of
// four. A script that counts from 0 meets "0/4" as an error at once rather
// than a share that silently never runs.
struct Shard {
    unsigned index = 1;
    unsigned count = 1;
    friend bool operator==(const Shard&, const Shard&) = default;
};

struct ArchiveOptions {
    std::optional<std::string> db;          // --db FILE
    std::optional<std::string> files_from;  // --files-from FILE; "-" is standard input
    bool null_separated = false;            // -0: the list's names end in NUL, not a line break
    bool recursive = false;                 // --recursive: folders with everything below them
    bool retry_failed = false;              // --retry-failed
    bool verify_content = false;            // --verify-content
    std::optional<Shard> shard;             // --shard K/N
    bool shard_from_env = false;            // --shard-from-env
    bool merge = false;                     // `quellaro-scan merge ...`: paths are the parts
};

// Whether `name` (as written, "--db" or "-0") is one of these options, and
// whether it takes a value.
bool is_archive_option(std::string_view name);
bool archive_option_takes_value(std::string_view name);

// Sets an option from its name and value (nothing for a flag); the problem
// in words, or nothing.
std::optional<std::string> set_archive_option(std::string_view name,
                                              const std::optional<std::string>& value,
                                              ArchiveOptions& options);

// "K/N" with 1 <= K <= N; nothing when the text is no such share.
std::optional<Shard> parse_shard(std::string_view text);

// The share a Slurm job array's task takes: its place in the array (task id
// less the array's first id, over its step) of the array's task count.
// `environment` answers a variable's value, nothing when unset. The problem
// in words, naming the variable, when one of SHARD_VARIABLES is missing or
// no number, or when they (and the last id, when set) do not fit together.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
struct ShardFromEnvironment {
    std::optional<Shard> shard;
    std::string problem;
};
extern const std::string_view SHARD_VARIABLES;
ShardFromEnvironment shard_from_environment(const EnvironmentLookup& environment);

// The part of quellaro-scan's usage these options add.
extern const std::string_view ARCHIVE_USAGE;

}  // namespace quellaro
