// The signals that ask a program to end (SIGINT, SIGTERM, SIGHUP; on
// Windows the console's Ctrl-C, Ctrl-Break and close), taken by one watcher
// thread in both programs, so that neither a measurement thread nor Tcl's
// own threads ever run a handler in the middle of their work.
#pragma once

#include <chrono>
#include <functional>

namespace quellaro {

// Keeps the ending signals from every thread started after this call (they
// inherit the mask; children get an empty one of their own): call it before
// any other thread exists. Nothing on Windows, where a console event comes
// on a thread of its own.
void block_ending_signals();

// Starts the watcher. `on_ending` runs on the watcher's own thread with the
// signal that came first (SIGINT for a console event on Windows), and may
// end the program there. On POSIX the signals must have been blocked by
// block_ending_signals.
void watch_ending_signals(std::function<void(int signal)> on_ending);

// Called from `on_ending`: returns when another ending signal comes or
// `grace` has passed, whichever is first. On Windows, once `grace` has
// passed.
void await_another_ending_signal(std::chrono::seconds grace);

}  // namespace quellaro
