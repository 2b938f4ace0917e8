// A child process started from an argument vector (never a shell), with both
// output streams drained concurrently to their ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellaro::process {

struct Finished {
    int exit_status = 0;  // a child ended by a signal reports 128 + signal
    std::string out;      // standard output; empty unless keep_stdout
    std::string err;      // standard error, raw bytes; empty when on_stderr took it
};

struct Failed {
    bool not_found = false;  // the executable does not exist
    std::string message;     // the platform's own words
};

using Outcome = std::variant<Finished, Failed>;

struct RunOptions {
    bool keep_stdout = false;
    // Each piece of standard error as it arrives, on the calling thread. When
    // set, the run does not also collect standard error into Finished::err,
    // so a long run's diagnostics need not be held. Pieces split the stream
    // anywhere, a line or a UTF-8 sequence included. Should the callback
    // throw, the child is stopped and reaped first; lack of memory becomes
    // Failed as anywhere else, any other exception goes on to the caller.
    std::function<void(std::string_view piece)> on_stderr;
};

// argv[0] is a full path or a bare name searched on PATH. Standard input is
// inherited; nothing else leaks into the child.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Stops every child started through run() and refuses new ones. Called once
// as the program ends, so no ffmpeg outlives the window.
void terminate_all_and_refuse_new();

}  // namespace quellaro::process
