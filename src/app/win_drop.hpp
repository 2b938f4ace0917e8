// Files dropped from Explorer (or any OLE drag source) onto one window, on
// Windows: an OLE drop target over the shell's file list. Windows only; the
// rest of the window takes drops through tkdnd.
#pragma once

#ifdef _WIN32

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The handle types of <windows.h> and <shellapi.h>, declared the way those
// headers declare them, so this header does not drag the whole API (and its
// min/max macros) into every file that includes it.
struct HWND__;
struct HDROP__;

namespace quellaro {

// The UTF-8 names of a shell file list (CF_HDROP), exactly as the drag
// source gave them and in its order. A name Windows holds with a lone UTF-16
// surrogate has no UTF-8 form and could not be opened by a UTF-8 path: it is
// left out.
std::vector<std::string> dropped_file_names(HDROP__* drop);

using DroppedPathsFn = std::function<void(std::vector<std::string> paths)>;

// Registers an OLE drop target on a window for as long as it lives. Built
// and destroyed on the thread that owns the window and pumps its messages:
// OLE initialises that thread as a single-threaded apartment and delivers
// the drop through its message loop, so on_drop runs there, inside the drag
// source's call; it should queue slow work rather than hold the source.
// Drags that carry a file list are offered "copy", all others "none".
class WinDropTarget {
  public:
    // Throws std::runtime_error when OLE cannot be initialised on this
    // thread or the window refuses the target (one already registered).
    WinDropTarget(HWND__* window, DroppedPathsFn on_drop);
    // Revokes the target. A drag source in another process may still hold
    // the target for a moment; it then meets a target that refuses.
    ~WinDropTarget();
    WinDropTarget(const WinDropTarget&) = delete;
    WinDropTarget& operator=(const WinDropTarget&) = delete;

    class Target;

  private:
    HWND__* window_;
    Target* target_;
};

}  // namespace quellaro

#endif
