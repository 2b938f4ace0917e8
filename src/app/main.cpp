// Quellaro: a loudness meter for audio and video files.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "app/main_window.hpp"
#include "engine/command_line.hpp"
#include "engine/ending_signals.hpp"
#include "engine/job_count.hpp"
#include "engine/resolved_run.hpp"
#include "engine/settings.hpp"
#include "engine/targets.hpp"
#include "measure/corrected_copy.hpp"
#include "measure/process.hpp"

// After our own headers: Tk's X11 headers define words such as None as
// macros, which would rewrite names of ours.
#include <tk.h>

#ifdef _WIN32
#include "app/windows_window.hpp"
#endif
#if !defined(_WIN32) && !defined(__APPLE__)
#include <X11/Xlib.h>
#endif

namespace {

// Leaves at once. A batch worker may still be waiting on ffmpeg: its child
// is stopped, and no destructor runs under the worker's feet. A correction's
// worker would remove its unfinished copy only after that: it goes here.
[[noreturn]] void leave(int status) {
    quellaro::process::terminate_all_and_refuse_new();
    quellaro::discard_unfinished_copies();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Tcl's `exit`, from a script or from another program through `send`, ends
// the program as closing the window does: Tcl's own way would finalize Tcl
// under the feet of a batch that still posts to it, and leave its ffmpeg
// running.
void exit_as_closing(ClientData status) {
    leave(static_cast<int>(reinterpret_cast<std::intptr_t>(status)));
}

#if !defined(_WIN32) && !defined(__APPLE__)
// The display went away (the X server ended, the connection broke). Xlib
// would exit without a word to the batch; Tk has nothing left to draw on.
int display_lost(Display*) {
    std::fputs("quellaro: the connection to the display was lost\n", stderr);
    leave(1);
}
#endif

#ifndef _WIN32
// The signal that asked the program to end, or 0.
std::atomic<int> ending_signal{0};

// How long the window has to close after the signal before the watcher ends
// the program itself: a step that never returns to the event loop must not
// keep the program (and its ffmpeg) alive.
constexpr std::chrono::seconds CLOSE_GRACE{5};

// SIGTERM, SIGINT and SIGHUP (a session's end, the terminal closed, Ctrl-C)
// end the window as closing it does.
void watch_for_ending(tk::Poster ui, tk::Interp& interp) {
    quellaro::watch_ending_signals([ui, &interp](int caught) {
        ending_signal = caught;
        // The window's own close: what the window manager's close asks for.
        ui.post([&interp] { interp.try_eval({"destroy", "."}); });
        // A second signal, or a window that did not close in time, ends
        // the program here.
        quellaro::await_another_ending_signal(CLOSE_GRACE);
        leave(128 + caught);
    });
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace quellaro;
    // Read before Tk exists, so --help and a mistyped option need no display.
    const CommandLine line = parse_window_command_line(program_arguments(argc, argv));
    switch (line.action) {
        case CommandLine::Action::Help:
        case CommandLine::Action::Version:
#ifdef _WIN32
            // A window program has no console to print to when started from
            // Explorer or a shortcut, where a box is what a user sees.
            show_command_line_text(line.text, false);
            return 0;
#else
            std::fputs(line.text.c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 2;
#endif
        case CommandLine::Action::Usage:
#ifdef _WIN32
            show_command_line_text(line.text, true);
#else
            std::fputs(line.text.c_str(), stderr);
#endif
            return 2;
        case CommandLine::Action::Run:
            break;
    }
#ifndef _WIN32
    // Before any thread exists, Tcl's own included.
    block_ending_signals();
#endif
    try {
        tk::Interp interp(argv[0]);
        Tcl_SetExitProc(exit_as_closing);
#if !defined(_WIN32) && !defined(__APPLE__)
        XSetIOErrorHandler(display_lost);
#endif
#ifndef _WIN32
        watch_for_ending(interp.poster(), interp);
#endif
        load_dnd(interp);
        MainWindow app(interp, ".");
        // The remembered settings; a damaged file says so once, here.
        auto store = std::make_unique<SettingsStore>(settings_file_path().value_or(""));
        if (store->problem()) std::fprintf(stderr, "quellaro: %s\n", store->problem()->c_str());
        const ResolvedRun run = resolve_window_run(line, this_machine(), store->values());
        app.target_bar().use_settings(std::move(store));
        // --target chooses for this run alone, leaving the remembered one.
        if (run.target) app.target_bar().use_target_for_run(*run.target);
        const JobCount jobs = run.jobs();
        if (jobs.lowered()) std::fprintf(stderr, "quellaro: %s\n", job_count_note(jobs).c_str());
        app.use_jobs(jobs.jobs);
        interp.eval({"wm", "deiconify", "."});
#ifdef _WIN32
        follow_monitor_scale(interp, ".", app);
        serve_test_dde(interp);
#endif
        if (!run.paths.empty()) {
            // The window is on screen before the batch begins, as after a drop.
            interp.eval({"update", "idletasks"});
            interp.post([&app, paths = run.paths] { app.open_paths(paths); });
        }
        while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
#ifndef _WIN32
        if (const int signal = ending_signal.load()) leave(128 + signal);
#endif
        leave(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quellaro: %s\n", e.what());
        leave(1);
    }
}
