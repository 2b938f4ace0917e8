#include "app/display_scale.hpp"

#include <tk.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace quellaro {

namespace {

constexpr double PIXELS_PER_POINT_AT_96_DPI = 96.0 / 72.0;
constexpr double STEPS_PER_UNIT = 4;  // quarter steps
// Far above any screen; keeps a nonsense answer from making a window of
// millions of pixels.
constexpr double MAX_FACTOR = 8;

#if !defined(_WIN32) && !defined(__APPLE__)
// Tk draws its fonts through Xft, which turns points into pixels by the X
// resource Xft.dpi when there is one, and by the screen's size (as Tk's own
// scaling does) otherwise. Desktops scale an X11 session by that resource
// and leave the screen's size alone, so there the fonts grow and Tk's
// scaling does not: the resource is what the window must follow.
std::optional<double> xft_pixels_per_point(tk::Interp& tcl, const std::string& window) {
    if (tcl.call({"::tk::pkgconfig", "get", "fontsystem"}) != "xft") return {};
    const Tk_Window main = Tk_MainWindow(tcl.raw());
    const Tk_Window tkwin = main ? Tk_NameToWindow(tcl.raw(), window.c_str(), main) : nullptr;
    if (!tkwin) return {};
    const char* text = XGetDefault(Tk_Display(tkwin), "Xft", "dpi");
    if (!text) return {};
    double dpi = 0;
    const char* end = text + std::strlen(text);
    // Read as Xft reads it: a number at the start, whatever follows.
    const auto [stop, ec] = std::from_chars(text, end, dpi);
    if (ec != std::errc{} || stop == text || !(dpi > 0)) return {};
    return dpi / 72.0;
}
#endif

}  // namespace

int DisplayScale::px(int at_96_dpi) const {
    // Whole numbers all the way, so 100% gives back exactly what it got;
    // halves round away from zero, for offsets as for sizes.
    const long long scaled = static_cast<long long>(at_96_dpi) * percent;
    return static_cast<int>(scaled >= 0 ? (scaled + 50) / 100 : -((-scaled + 50) / 100));
}

DisplayScale display_scale_for(double pixels_per_point) {
    if (!std::isfinite(pixels_per_point) || pixels_per_point <= 0) return {};
    const double factor =
        std::round(pixels_per_point / PIXELS_PER_POINT_AT_96_DPI * STEPS_PER_UNIT) / STEPS_PER_UNIT;
    return {static_cast<int>(std::lround(std::clamp(factor, 1.0, MAX_FACTOR) * 100))};
}

DisplayScale display_scale(tk::Interp& tcl, const std::string& window) {
#if !defined(_WIN32) && !defined(__APPLE__)
    try {
        if (const std::optional<double> xft = xft_pixels_per_point(tcl, window))
            return display_scale_for(*xft);
    } catch (const tk::Error&) {
        // A Tk without its build configuration: Tk's own scaling will do.
    }
#endif
    const tk::Obj scaling = tcl.eval({"tk", "scaling", "-displayof", window});
    double pixels_per_point = 0;
    if (Tcl_GetDoubleFromObj(nullptr, scaling.get(), &pixels_per_point) != TCL_OK) return {};
    return display_scale_for(pixels_per_point);
}

}  // namespace quellaro
