// The command lines of quellaro and quellaro-scan, read without any window,
// so the rules are the same in both programs and tests call them directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive_options.hpp"
#include "engine/targets.hpp"

namespace quellaro {

// What a command line asks for. `action` Run carries the rest; Help and
// Version print `text` to standard output and end with status 0; Usage
// prints `text` (the problem, then the usage) to standard error and ends
// with status 2.
struct CommandLine {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    std::string text;
    unsigned jobs = 0;                  // 0: the analysis thread count
    std::optional<std::string> output;  // quellaro-scan's -o; "-" is standard output
    std::optional<std::string> curves;  // quellaro-scan's --curves: a folder
    std::optional<std::string> json;    // quellaro-scan's --json; "-" is standard output
    std::optional<std::string> report;  // quellaro-scan's --report; "-" is standard output
    // --target as given: a built-in target's key, "custom:VALUES", or (the
    // window alone, meaning the remembered custom values) "custom".
    std::optional<std::string> target;
    // That target, read once while the command line is (a name that reads
    // as no target is a usage error): nothing reads its name again. Absent
    // for the window's "custom", whose values the saved preferences hold.
    std::optional<Target> target_read;
    bool check = false;         // quellaro-scan's --check
    bool list_targets = false;  // quellaro-scan's --list-targets
    bool dual_mono = false;     // quellaro-scan's --dual-mono
    // quellaro-scan's --correct DIR and the options that shape it.
    std::optional<std::string> correct;
    bool limit = false;        // --limit
    bool correct_all = false;  // --correct-all
    bool overwrite = false;    // --overwrite
    bool keep_failed = false;  // --keep-failed
    std::vector<std::string> paths;
    ArchiveOptions archive;  // quellaro-scan's; with archive.merge, paths are the parts
};

// The largest --jobs a command line may ask for.
inline constexpr unsigned MAX_JOBS = 256;

// Reads --target's value: target_from_name (engine/targets.hpp), which
// tests may wrap to count the reads.
using TargetReader = std::function<ParsedTarget(std::string_view name)>;

// quellaro [--jobs N] [PATH...]; args excludes the program name.
CommandLine parse_window_command_line(const std::vector<std::string>& args,
                                      const TargetReader& read_target = target_from_name);

// quellaro-scan [-o FILE.csv] [--jobs N] [--curves DIR] [--dual-mono] PATH...; at
// least one PATH, or a list (--files-from). "quellaro-scan merge ..." sets
// archive.merge.
CommandLine parse_scan_command_line(const std::vector<std::string>& args,
                                    const TargetReader& read_target = target_from_name);

// The program's arguments after its name, as UTF-8. On Windows they are read
// from the UTF-16 command line, since argv holds them in the ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);

// "quellaro 0.1.0" and the like.
std::string version_text(std::string_view program);

}  // namespace quellaro
