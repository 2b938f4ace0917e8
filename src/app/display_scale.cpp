#include "display_scale.hpp"

#include <algorithm>
#include <cmath>

namespace quellaro {

namespace {

constexpr int BASE_DPI = 96;
constexpr double POINTS_PER_INCH = 72.0;
// Far above any screen; keeps a nonsense answer from making a window of
// millions of pixels.
constexpr int MAX_DPI = 96 * 8;

}  // namespace

int DisplayScale::px(int at_96_dpi) const {
    // Whole numbers all the way, so 96 dpi gives back exactly what it got;
    // halves round away from zero, for negative offsets as for sizes.
    const long long scaled = static_cast<long long>(at_96_dpi) * dpi;
    const long long half = BASE_DPI / 2;
    return static_cast<int>(scaled >= 0 ? (scaled + half) / BASE_DPI
                                        : -((-scaled + half) / BASE_DPI));
}

DisplayScale display_scale_for(double pixels_per_point) {
    if (!std::isfinite(pixels_per_point) || pixels_per_point <= 0) return {};
    // X servers give the screen's size in whole millimetres, so a 96-dpi
    // screen comes out as 95.9 or 96.1; the whole dpi is what was meant.
    const double dpi = std::round(pixels_per_point * POINTS_PER_INCH);
    return {static_cast<int>(std::clamp(dpi, double{BASE_DPI}, double{MAX_DPI}))};
}

DisplayScale display_scale(tk::Interp& tcl, const std::string& window) {
    const tk::Obj scaling = tcl.eval({"tk", "scaling", "-displayof", window});
    double pixels_per_point = 0;
    if (Tcl_GetDoubleFromObj(nullptr, scaling.get(), &pixels_per_point) != TCL_OK) return {};
    return display_scale_for(pixels_per_point);
}

}  // namespace quellaro
