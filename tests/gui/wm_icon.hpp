// Reads the icon a window manager would show for a Tk top-level window: the
// _NET_WM_ICON property that Tk puts on the window's X wrapper.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tk.h>

#include <string>
#include <utility>
#include <vector>

#include "app/tk.hpp"

namespace quellaro::testing {

// The sizes of the icon's images, in the order stored; empty when none.
inline std::vector<std::pair<long, long>> wm_icon_sizes(tk::Interp& interp,
                                                        const std::string& window) {
    Tk_Window main = Tk_MainWindow(interp.raw());
    Tk_Window tkwin = Tk_NameToWindow(interp.raw(), window.c_str(), main);
    if (!tkwin) return {};
    Tk_MakeWindowExist(tkwin);
    Display* display = Tk_Display(tkwin);
    Window root = 0, wrapper = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, Tk_WindowId(tkwin), &root, &wrapper, &children, &count)) return {};
    if (children) XFree(children);

    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<std::pair<long, long>> sizes;
    if (XGetWindowProperty(display, wrapper, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format,
                           &items, &left, &data) == Success &&
        data && format == 32) {
        // Format 32 comes as an array of long, whatever the size of long.
        const long* v = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i + 2 <= items;) {
            const long w = v[i], h = v[i + 1];
            sizes.emplace_back(w, h);
            i += 2 + static_cast<unsigned long>(w * h);
        }
    }
    if (data) XFree(data);
    return sizes;
}

}  // namespace quellaro::testing
