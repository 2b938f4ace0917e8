// Quellaro: a loudness meter for audio and video files.
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app.hpp"
#include "process.hpp"

namespace {

// Leaves at once. A batch worker may still be waiting on ffmpeg: its child
// is stopped, and no destructor runs under the worker's feet.
[[noreturn]] void leave(int status) {
    quellaro::process::terminate_all_and_refuse_new();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int main(int /*argc*/, char** argv) {
    using namespace quellaro;
    try {
        tk::Interp interp(argv[0]);
        DND_AVAILABLE = load_dnd(interp);
        AudioAnalyzerApp app(interp, ".");
        interp.eval({"wm", "deiconify", "."});
        while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
        leave(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quellaro: %s\n", e.what());
        leave(1);
    }
}
