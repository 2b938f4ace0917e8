// Sends the Quellaro window the message Windows sends when the window moves
// to a monitor of another scale, which Wine never sends by itself:
//
//   dpi_changed DPI LEFT TOP RIGHT BOTTOM
//
// with the new dots per inch and the suggested rectangle. Exits 1 when no
// Quellaro window is found.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    HWND window = FindWindowW(L"TkTopLevel", L"Quellaro");
    if (!window) return 1;
    const auto dpi = static_cast<WORD>(std::atoi(argv[1]));
    const RECT suggested{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                         std::atoi(argv[5])};
    // The message carries a pointer, which no system copies between
    // processes for a sender that is not Windows: the rectangle is put into
    // the window's own process.
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process_id);
    if (!process) return 1;
    void* remote = VirtualAllocEx(process, nullptr, sizeof suggested, MEM_COMMIT, PAGE_READWRITE);
    if (!remote || !WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr))
        return 1;
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(remote));
    // The window copies the rectangle before it answers.
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
    return 0;
}
