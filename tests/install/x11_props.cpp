#include "x11_props.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quellaro::testing {

std::string wm_class(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    std::string text;
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
        text = std::string(hint.res_name ? hint.res_name : "") + "," +
               (hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    XCloseDisplay(display);
    return text;
}

int wm_icon_images(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    int images = 0;
    if (XGetWindowProperty(display, window, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format,
                           &items, &left, &data) == Success &&
        data && format == 32) {
        const long* v = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i + 2 <= items; ++images)
            i += 2 + static_cast<unsigned long>(v[i] * v[i + 1]);
    }
    if (data) XFree(data);
    XCloseDisplay(display);
    return images;
}

}  // namespace quellaro::testing
