#include "app/windows_window.hpp"

#include <windows.h>
// windows.h first: commctrl.h needs its types.
#include <commctrl.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "app/main_window.hpp"
#include "base/paths.hpp"

namespace quellaro {

namespace {

std::wstring wide(std::string_view utf8) {
    return path_from_utf8(std::string(utf8)).wstring();
}

// A window program gets standard handles only when its starter passed some
// (a console's redirection, a pipe): a console of its own it has not.
bool write_to_standard_handle(DWORD which, std::string_view text) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN) return false;
    DWORD written = 0;
    return WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

constexpr UINT_PTR SCALE_SUBCLASS_ID = 0x5155;  // any number of ours

struct Follower {
    tk::Interp* tcl;
    std::string root;
    MainWindow* app;
    tk::Poster poster;
};

LRESULT CALLBACK follow_scale_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   UINT_PTR /*id*/, DWORD_PTR data) {
    auto* follower = reinterpret_cast<Follower*>(data);
    if (message == WM_DPICHANGED) {
        // Windows' suggestion keeps the window's place on the new monitor
        // and its size in step with the scale. Through Tk, in its own turn,
        // so Tk's idea of the geometry stays the window's.
        const RECT r = *reinterpret_cast<const RECT*>(lparam);
        const int dpi = HIWORD(wparam);
        MainWindow* app = follower->app;
        tk::Interp* tcl = follower->tcl;
        const std::string* root = &follower->root;
        follower->poster.post([tcl, root, app, dpi, r, hwnd] {
            const double pixels_per_point = dpi / 72.0;
            tcl->eval({"tk", "scaling", "-displayof", *root, pixels_per_point});
            app->apply_scale(display_scale_for(pixels_per_point));
            SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        });
        return 0;
    }
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, follow_scale_proc, SCALE_SUBCLASS_ID);
        delete follower;
    }
    return DefSubclassProc(hwnd, message, wparam, lparam);
}

}  // namespace

std::uintptr_t native_handle(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    std::uintptr_t handle = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), handle, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    return handle;
}

void show_command_line_text(const std::string& text, bool error) {
    if (write_to_standard_handle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, text)) return;
    const UINT icon = error ? UINT{MB_ICONERROR} : UINT{MB_ICONINFORMATION};
    MessageBoxW(nullptr, wide(text).c_str(), L"Quellaro", UINT{MB_OK} | icon);
}

void follow_monitor_scale(tk::Interp& tcl, const std::string& root, MainWindow& app) {
    // The frame Windows moves between monitors is Tk's wrapper around the
    // top-level, which `wm frame` names as a handle in hexadecimal.
    tcl.eval({"update", "idletasks"});
    const std::uintptr_t handle = native_handle(tcl.call({"wm", "frame", root}));
    if (handle == 0) return;
    auto* follower = new Follower{&tcl, root, &app, tcl.poster()};
    if (!SetWindowSubclass(reinterpret_cast<HWND>(handle), follow_scale_proc, SCALE_SUBCLASS_ID,
                           reinterpret_cast<DWORD_PTR>(follower)))
        delete follower;
}

void serve_test_dde(tk::Interp& tcl) {
    const wchar_t* name = _wgetenv(L"QUELLARO_TEST_DDE");
    if (!name || !*name) return;
    if (!tcl.require_package("dde")) return;
    tcl.try_eval({"dde", "servername", utf8_from_path(std::filesystem::path(name))});
}

}  // namespace quellaro
