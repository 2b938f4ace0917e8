// A child process started from an argument vector (never a shell), with both
// output streams drained concurrently to their ends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quellaro::process {

// Ends runs on request. Every run given this signal, started before or after
// stop(), is ended: on POSIX its whole process group is killed, on Windows its
// process terminated. Thread-safe; one signal may watch many runs at once (a
// batch shares one).
class StopSignal {
  public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void stop();
    bool stopped() const;

    // For the process layer. A run is attached while its child lives and is
    // still unreaped, so the id it was attached with names that child alone.
    // attach() refuses (returns false) once the signal has been stopped;
    // detach() says whether the signal was stopped while the run was attached.
    bool attach(std::intptr_t run);
    bool detach(std::intptr_t run);

  private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::set<std::intptr_t> runs_;
};

struct Finished {
    int exit_status = 0;  // a child ended by a signal reports 128 + signal
    std::string out;      // standard output; empty unless keep_stdout
    std::string err;      // standard error, raw bytes; empty when on_stderr took it
};

// The run could not start or its output could not be read. The platform's
// code is kept as it came (errno values in the generic category on POSIX,
// GetLastError values in the system category on Windows); message() turns it
// into the words the user reads.
struct Failed {
    std::error_code error;
    bool not_found = false;  // the executable does not exist
    std::string program;     // argv[0], which some of the platform's words name
    // The platform's own words for the error.
    std::string message() const;
};

// The run was ended by its StopSignal.
struct Stopped {};

using Outcome = std::variant<Finished, Failed, Stopped>;

struct RunOptions {
    bool keep_stdout = false;
    // Ends the run while it goes on, and keeps it from starting once stopped.
    StopSignal* stop = nullptr;
    // Each piece of standard error as it arrives, in order, on the calling
    // thread (as every callback of a run is, on every platform), and never
    // once run() has returned. When set, the run does not also collect
    // standard error into Finished::err, so a long run's diagnostics need not
    // be held. Pieces split the stream anywhere, a
    // line or a UTF-8 sequence included. Should the callback throw, the child
    // is stopped and reaped first; lack of memory becomes Failed as anywhere
    // else, any other exception goes on to the caller.
    std::function<void(std::string_view piece)> on_stderr = {};
};

// argv[0] is a full path or a bare name searched on PATH. Standard input is
// the null device; nothing else leaks into the child. On POSIX the child leads
// a process group of its own, out of the terminal's reach; on Windows it runs
// in a job object of its own. The child and whatever it starts run at a lower
// scheduling priority than the program (nice 10 below it on POSIX, below
// normal on Windows). Once the child has ended, whatever still holds its
// pipes (a grandchild) gets a short grace to finish writing; then whatever
// the child started and left running in its group or job is ended, before
// the child's pid or handle is let go.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Stops every child started through run() and refuses new ones. Called once
// as the program ends, so no ffmpeg outlives the window.
void terminate_all_and_refuse_new();

}  // namespace quellaro::process
