// Quellaro: a loudness meter for audio and video files.
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app.hpp"
#include "engine/command_line.hpp"
#include "measure/open_file_limit.hpp"
#include "measure/process.hpp"

#ifdef _WIN32
#include "app/windows_window.hpp"
#endif

namespace {

// Leaves at once. A batch worker may still be waiting on ffmpeg: its child
// is stopped, and no destructor runs under the worker's feet.
[[noreturn]] void leave(int status) {
    quellaro::process::terminate_all_and_refuse_new();
    std::fflush(nullptr);
    std::_Exit(status);
}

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
    try {
        tk::Interp interp(argv[0]);
        load_dnd(interp);
        AudioAnalyzerApp app(interp, ".");
        if (line.jobs > 0) {
            const JobsFit fit = fit_jobs_to_open_files(line.jobs);
            if (fit.jobs < line.jobs)
                std::fprintf(stderr, "quellaro: %s\n", jobs_lowered_text(line.jobs, fit).c_str());
            app.use_jobs(fit.jobs);
        }
        interp.eval({"wm", "deiconify", "."});
#ifdef _WIN32
        follow_monitor_scale(interp, ".", app);
        serve_test_dde(interp);
#endif
        if (!line.paths.empty()) {
            // The window is on screen before the batch begins, as after a drop.
            interp.eval({"update", "idletasks"});
            interp.post([&app, paths = line.paths] { app.open_paths(paths); });
        }
        while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
        leave(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quellaro: %s\n", e.what());
        leave(1);
    }
}
