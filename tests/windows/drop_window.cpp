// A plain Win32 window for the drop tests: the OLE drop target registered on
// a child window (the area), as the program registers it on its results
// area, and every drop it hands over printed.
//
//   drop_window.exe X Y [--renew-after N]
//
// Prints "ready AX AY AW AH OX OY": the area's screen rectangle, and a point
// on the window outside the area. Each drop prints "drop THREAD COUNT"
// (THREAD "window-thread" when the callback runs on the thread that made the
// window, else "other-thread"), one "path HEX" per name (its UTF-8 bytes in
// hex, so nothing between here and the test can change them) and "end".
// After N drops the target is destroyed and a new one registered on the
// same area, which only works when the first has let the window go:
// "renewed", or "renew failed" and the reason. Leaves after two minutes.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "app/win_drop.hpp"

namespace {

constexpr UINT RENEW = WM_APP + 1;

DWORD g_window_thread = 0;
HWND g_frame = nullptr;
HWND g_area = nullptr;
int g_renew_after = -1;
int g_drops = 0;
std::unique_ptr<quellaro::WinDropTarget> g_target;

void print_drop(const std::vector<std::string>& paths) {
    std::printf("drop %s %zu\n",
                GetCurrentThreadId() == g_window_thread ? "window-thread" : "other-thread",
                paths.size());
    for (const std::string& path : paths) {
        std::string hex;
        for (const char byte : path) {
            const auto c = static_cast<unsigned char>(byte);
            static const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 0xF];
        }
        std::printf("path %s\n", hex.c_str());
    }
    std::printf("end\n");
    std::fflush(stdout);
    // Not from inside the drop: OLE is still in the middle of its call.
    if (++g_drops == g_renew_after) PostMessageW(g_frame, RENEW, 0, 0);
}

LRESULT CALLBACK frame_window(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case RENEW:
            g_target.reset();
            try {
                g_target = std::make_unique<quellaro::WinDropTarget>(g_area, print_drop);
                std::printf("renewed\n");
            } catch (const std::exception& e) {
                std::printf("renew failed: %s\n", e.what());
            }
            std::fflush(stdout);
            return 0;
        case WM_TIMER:
        case WM_CLOSE:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: drop_window X Y [--renew-after N]\n");
        return 2;
    }
    const int x = _wtoi(argv[1]);
    const int y = _wtoi(argv[2]);
    if (argc >= 5 && std::wcscmp(argv[3], L"--renew-after") == 0) g_renew_after = _wtoi(argv[4]);
    g_window_thread = GetCurrentThreadId();

    WNDCLASSW frame_class{};
    frame_class.lpfnWndProc = frame_window;
    frame_class.hInstance = GetModuleHandleW(nullptr);
    frame_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    frame_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
    frame_class.lpszClassName = L"QuellaroTestDropFrame";
    RegisterClassW(&frame_class);
    WNDCLASSW area_class = frame_class;
    area_class.lpfnWndProc = DefWindowProcW;
    area_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    area_class.lpszClassName = L"QuellaroTestDropArea";
    RegisterClassW(&area_class);

    g_frame = CreateWindowExW(0, frame_class.lpszClassName, L"drop window", WS_POPUP | WS_VISIBLE,
                              x, y, 360, 240, nullptr, nullptr, frame_class.hInstance, nullptr);
    g_area = CreateWindowExW(0, area_class.lpszClassName, L"area", WS_CHILD | WS_VISIBLE, 120, 20,
                             220, 200, g_frame, nullptr, frame_class.hInstance, nullptr);
    if (g_frame == nullptr || g_area == nullptr) {
        std::fprintf(stderr, "CreateWindowEx failed\n");
        return 1;
    }
    try {
        g_target = std::make_unique<quellaro::WinDropTarget>(g_area, print_drop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    UpdateWindow(g_frame);
    SetTimer(g_frame, 1, 120000, nullptr);

    RECT area;
    GetWindowRect(g_area, &area);
    RECT frame;
    GetWindowRect(g_frame, &frame);
    std::printf("ready %ld %ld %ld %ld %ld %ld\n", area.left, area.top, area.right - area.left,
                area.bottom - area.top, frame.left + 60, frame.top + 120);
    std::fflush(stdout);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    g_target.reset();
    DestroyWindow(g_frame);
    return 0;
}
