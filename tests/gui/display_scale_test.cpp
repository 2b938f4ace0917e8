// The display scale from Tk's pixels per point, and lengths through it.
#include "app/display_scale.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quellaro {
namespace {

TEST(DisplayScale, FollowsTkScalingInQuarterStepsNeverBelowOne) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double pixels_per_point;
        int percent;
    } cases[] = {
        {96.0 / 72, 100},
        {1.3320222877745, 100},  // Xvfb -dpi 96: 339 mm for 1280 pixels
        {1.3894017094017, 100},  // Xvfb's own 100 dpi
        {120.0 / 72, 125},       // Windows at 125%
        {1.9980334316617, 150},  // Xvfb -dpi 144
        {168.0 / 72, 175},
        {2.6719263642341, 200},  // Xvfb -dpi 192
        {288.0 / 72, 300},
        {1.0, 100},  // 72 dpi: the 96-dpi layout has room enough
        {0.0, 100},
        {-2.0, 100},
        {std::numeric_limits<double>::quiet_NaN(), 100},
        {inf, 100},
        {1e9, 800},
    };
    for (const Case& c : cases)
        EXPECT_EQ(display_scale_for(c.pixels_per_point).percent, c.percent) << c.pixels_per_point;
}

TEST(DisplayScale, LengthsRoundToTheNearestPixelAndStayExactAtOne) {
    struct Case {
        int percent, at_96_dpi, pixels;
    } cases[] = {
        {100, 800, 800}, {100, 4, 4},     {100, -3, -3},    {100, 0, 0},   {125, 450, 563},
        {125, 10, 13},   {125, 4, 5},     {150, 450, 675},  {150, 5, 8},   {150, -3, -5},
        {150, 16, 24},   {175, 530, 928}, {200, 610, 1220}, {200, -3, -6}, {200, 16, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DisplayScale{c.percent}.px(c.at_96_dpi), c.pixels)
            << c.percent << "% of " << c.at_96_dpi;
}

}  // namespace
}  // namespace quellaro
