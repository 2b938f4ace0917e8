// The correction's plan: for each measured track, the gain its copy gets (or
// why it gets none), against EBU R 128 (-23 LUFS +/- 0.5 LU, at most -1 dBTP)
// and the default band (-24 to -14 LUFS: centre -19).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/correction.hpp"
#include "engine/targets.hpp"

namespace quellaro {
namespace {

using Action = TrackPlan::Action;

ResultRecord measured(double lufs, std::optional<double> peak, double lra = 3.0) {
    return ResultRecord("a.wav", "a.wav", lufs, peak, lra, std::nullopt);
}

struct Case {
    const char* what;
    const char* target;
    ResultRecord record;
    CorrectionOptions options;
    Action action;
    double gain = 0;
    bool peak_limited = false;
    bool limiter = false;
    const char* why = "";
};

TEST(CorrectionPlan, GainPerTrack) {
    const ResultRecord failed("a.wav", "a.wav", std::nullopt, std::nullopt, std::nullopt,
                              "Failed to analyze (ffmpeg error)");
    const Case cases[] = {
        {"passing: kept", "ebu-r128", measured(-23.2, -10), {}, Action::keep},
        {"too quiet: up to the centre", "ebu-r128", measured(-30.0, -12), {}, Action::gain, 7.0},
        {"too loud: down to the centre", "ebu-r128", measured(-14.5, -2), {}, Action::gain, -8.5},
        {"too quiet, the peak would pass the ceiling: stops at the ceiling",
         "ebu-r128",
         measured(-30.0, -4.0),
         {},
         Action::gain,
         3.0,
         true},
        {"the same with --limit: the full gain and the limiter",
         "ebu-r128",
         measured(-30.0, -4.0),
         {.limit = true},
         Action::gain,
         7.0,
         false,
         true},
        {"a peak exactly at the ceiling after the gain needs no limit",
         "ebu-r128",
         measured(-30.0, -8.0),
         {},
         Action::gain,
         7.0},
        {"true peak alone fails: down to the ceiling",
         "ebu-r128",
         measured(-23.0, 0.4),
         {},
         Action::gain,
         -1.4},
        {"true peak alone with --limit: still the gain to the ceiling",
         "ebu-r128",
         measured(-23.0, 0.4),
         {.limit = true},
         Action::gain,
         -1.4},
        {"the band's centre", "default", measured(-30.0, -20), {}, Action::gain, 11.0},
        {"--correct-all moves a passing track to the centre",
         "ebu-r128",
         measured(-22.6, -10),
         {.all = true},
         Action::gain,
         -0.4},
        {"--correct-all leaves a track at the centre alone",
         "ebu-r128",
         measured(-23.0, -10),
         {.all = true},
         Action::keep},
        {"not measured",
         "ebu-r128",
         failed,
         {},
         Action::cannot,
         0,
         false,
         false,
         "not measured: Failed to analyze (ffmpeg error)"},
        {"silence",
         "ebu-r128",
         measured(-70.0, std::nullopt),
         {},
         Action::cannot,
         0,
         false,
         false,
         "silence: no gain makes it pass"},
    };
    for (const Case& c : cases) {
        const Target* target = find_target(c.target);
        ASSERT_NE(target, nullptr);
        const TrackPlan plan = plan_track(*target, c.record, c.options);
        EXPECT_EQ(plan.action, c.action) << c.what;
        EXPECT_NEAR(plan.gain_db, c.gain, 1e-9) << c.what;
        EXPECT_EQ(plan.peak_limited, c.peak_limited) << c.what;
        EXPECT_EQ(plan.limiter, c.limiter) << c.what;
        EXPECT_EQ(plan.why, c.why) << c.what;
    }
}

// A rule a gain cannot meet without breaking the integrated one: no copy.
TEST(CorrectionPlan, ShortTermOverIsNoGainsToFix) {
    const Target* s1 = find_target("ebu-r128-s1");
    ASSERT_NE(s1, nullptr);
    ResultRecord record = measured(-23.0, -10.0);
    record.max_short_term = -15.0;
    const TrackPlan plan = plan_track(*s1, record, {});
    EXPECT_EQ(plan.action, Action::cannot);
    EXPECT_EQ(plan.why, "a gain cannot correct it: short-term max 3.0 LU over");
}

TEST(CorrectionPlan, LimiterSitsBelowTheCeiling) {
    const Target* ebu = find_target("ebu-r128");
    ASSERT_NE(ebu, nullptr);
    EXPECT_LT(limiter_level(*ebu), ebu->true_peak_max);
    EXPECT_GE(limiter_level(*ebu), ebu->true_peak_max - 0.5);
}

}  // namespace
}  // namespace quellaro
