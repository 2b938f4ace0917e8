#include "display_scale.hpp"

#include <algorithm>
#include <cmath>

namespace quellaro {

namespace {

constexpr double PIXELS_PER_POINT_AT_96_DPI = 96.0 / 72.0;
constexpr double STEPS_PER_UNIT = 4;  // quarter steps
// Far above any screen; keeps a nonsense answer from making a window of
// millions of pixels.
constexpr double MAX_FACTOR = 8;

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
    const tk::Obj scaling = tcl.eval({"tk", "scaling", "-displayof", window});
    double pixels_per_point = 0;
    if (Tcl_GetDoubleFromObj(nullptr, scaling.get(), &pixels_per_point) != TCL_OK) return {};
    return display_scale_for(pixels_per_point);
}

}  // namespace quellaro
