// Delivery targets: every built-in limit probed just inside, on and just
// outside, the verdict's words and order, the marks, and custom values read
// from text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/targets.hpp"

namespace quellaro {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The published figures, written out again here rather than read from the
// table, so that a wrong figure in the table fails.
struct Figures {
    const char* key;
    double low, high;
    std::optional<double> centre;
    double true_peak;
    std::optional<double> short_term, momentary, lra;
};

const Figures FIGURES[] = {
    {"default", -24.0, -14.0, std::nullopt, -1.0, std::nullopt, std::nullopt, std::nullopt},
    {"ebu-r128", -23.5, -22.5, -23.0, -1.0, std::nullopt, std::nullopt, std::nullopt},
    {"ebu-r128-live", -24.0, -22.0, -23.0, -1.0, std::nullopt, std::nullopt, std::nullopt},
    {"ebu-r128-s1", -23.5, -22.5, -23.0, -1.0, -18.0, std::nullopt, std::nullopt},
    {"ebu-r128-s1-momentary", -23.5, -22.5, -23.0, -1.0, std::nullopt, -15.0, std::nullopt},
    {"atsc-a85", -26.0, -22.0, -24.0, -2.0, std::nullopt, std::nullopt, std::nullopt},
    {"op-59", -25.0, -23.0, -24.0, -2.0, std::nullopt, std::nullopt, std::nullopt},
    {"arib-tr-b32", -25.0, -23.0, -24.0, -1.0, std::nullopt, std::nullopt, std::nullopt},
    {"streaming", -15.0, -13.0, -14.0, -1.0, std::nullopt, std::nullopt, std::nullopt},
    {"podcast", -17.0, -15.0, -16.0, -1.0, std::nullopt, std::nullopt, std::nullopt},
    {"amazon-alexa", -19.0, -9.0, -14.0, -2.0, std::nullopt, std::nullopt, std::nullopt},
    {"netflix-programme-qc", -27.0, -21.0, -24.0, -1.0, std::nullopt, std::nullopt, std::nullopt},
};

TEST(BuiltinTargets, AreTheListedOnesInOrderWithTheDefaultFirst) {
    const std::vector<Target>& all = builtin_targets();
    ASSERT_EQ(all.size(), std::size(FIGURES));
    for (size_t i = 0; i < all.size(); ++i) {
        const Figures& f = FIGURES[i];
        const Target& t = all[i];
        SCOPED_TRACE(f.key);
        EXPECT_EQ(t.key, f.key);
        EXPECT_FALSE(t.name.empty());
        EXPECT_DOUBLE_EQ(t.integrated_low, f.low);
        EXPECT_DOUBLE_EQ(t.integrated_high, f.high);
        EXPECT_EQ(t.integrated_centre, f.centre);
        EXPECT_DOUBLE_EQ(t.true_peak_max, f.true_peak);
        EXPECT_EQ(t.short_term_max, f.short_term);
        EXPECT_EQ(t.momentary_max, f.momentary);
        EXPECT_EQ(t.lra_max, f.lra);
        EXPECT_EQ(find_target(f.key), &t);
    }
    EXPECT_EQ(&default_target(), &all.front());
    EXPECT_EQ(find_target("custom"), nullptr);
    EXPECT_EQ(find_target("EBU-R128"), nullptr);
    EXPECT_EQ(find_target(""), nullptr);
}

ResultRecord record(std::optional<double> lufs, std::optional<double> tp = std::nullopt,
                    std::optional<double> lra = std::nullopt,
                    std::optional<double> short_term = std::nullopt,
                    std::optional<double> momentary = std::nullopt) {
    ResultRecord r("a.wav", "/a.wav", lufs, tp, lra, std::nullopt);
    r.max_short_term = short_term;
    r.max_momentary = momentary;
    return r;
}

// A record inside every limit of the target, a value at a time then moved.
ResultRecord inside(const Figures& f) {
    ResultRecord r =
        record((f.low + f.high) / 2, f.true_peak - 3.0, f.lra ? *f.lra - 1.0 : 40.0,
               f.short_term ? *f.short_term - 3.0 : -2.0, f.momentary ? *f.momentary - 3.0 : -1.0);
    return r;
}

std::string verdict_text(const Target& t, const ResultRecord& r) {
    const std::optional<Verdict> v = judge(t, r);
    if (!v) return "(none)";
    EXPECT_EQ(v->pass, v->reason == "Pass");
    return v->reason;
}

TEST(Judge, EveryLimitOfEveryTargetHoldsOnItAndBreaks005Beyond) {
    for (const Figures& f : FIGURES) {
        const Target& t = *find_target(f.key);
        SCOPED_TRACE(f.key);
        ASSERT_EQ(verdict_text(t, inside(f)), "Pass");

        // Integrated, from above and from below.
        for (const auto& [value, expected] :
             std::vector<std::pair<double, std::string>>{{f.high - 0.05, "Pass"},
                                                         {f.high, "Pass"},
                                                         {f.high + 0.05, "0.1 LU too loud"},
                                                         {f.low + 0.05, "Pass"},
                                                         {f.low, "Pass"},
                                                         {f.low - 0.05, "0.1 LU too quiet"}}) {
            ResultRecord r = inside(f);
            r.values.integrated_lufs = value;
            EXPECT_EQ(verdict_text(t, r), expected) << "integrated " << value;
            EXPECT_EQ(integrated_mark(t, value), expected == "Pass" ? Mark::Good : Mark::Warning)
                << "integrated " << value;
        }
        for (const auto& [delta, expected] : std::vector<std::pair<double, std::string>>{
                 {-0.05, "Pass"}, {0.0, "Pass"}, {0.05, "true peak 0.1 dB over"}}) {
            ResultRecord r = inside(f);
            r.values.true_peak = f.true_peak + delta;
            EXPECT_EQ(verdict_text(t, r), expected) << "true peak " << delta;
            EXPECT_EQ(true_peak_mark(t, f.true_peak + delta),
                      expected == "Pass" ? Mark::Good : Mark::Warning);
        }
        struct Upper {
            const char* words;
            std::optional<double> limit;
            std::optional<double> ResultRecord::*field;
            Mark (*mark)(const Target&, std::optional<double>);
        };
        for (const Upper& u :
             {Upper{"short-term max", f.short_term, &ResultRecord::max_short_term, short_term_mark},
              Upper{"momentary max", f.momentary, &ResultRecord::max_momentary, momentary_mark}}) {
            if (!u.limit) {
                // A rule the target does not set breaks nothing, however loud.
                ResultRecord r = inside(f);
                r.*u.field = 0.0;
                EXPECT_EQ(verdict_text(t, r), "Pass") << u.words;
                EXPECT_EQ(u.mark(t, 0.0), Mark::Unjudged) << u.words;
                continue;
            }
            for (const auto& [delta, expected] : std::vector<std::pair<double, std::string>>{
                     {-0.05, "Pass"},
                     {0.0, "Pass"},
                     {0.05, std::string(u.words) + " 0.1 LU over"}}) {
                ResultRecord r = inside(f);
                r.*u.field = *u.limit + delta;
                EXPECT_EQ(verdict_text(t, r), expected) << u.words << delta;
                EXPECT_EQ(u.mark(t, *u.limit + delta),
                          expected == "Pass" ? Mark::Good : Mark::Warning);
            }
        }
        if (!f.lra) {
            ResultRecord r = inside(f);
            r.values.lra = 40.0;
            EXPECT_EQ(verdict_text(t, r), "Pass");
            EXPECT_EQ(lra_mark(t, 40.0), Mark::Unjudged);
        }
    }
}

TEST(Judge, LoudnessRangeLimitOfACustomTargetHoldsOnItAndBreaks005Beyond) {
    const ParsedTarget p = parse_custom_target("integrated=-16,tolerance=1,lra=8");
    ASSERT_TRUE(p.target) << p.error;
    for (const auto& [lra, expected] : std::vector<std::pair<double, std::string>>{
             {7.95, "Pass"}, {8.0, "Pass"}, {8.05, "loudness range 0.1 LU over"}}) {
        EXPECT_EQ(verdict_text(*p.target, record(-16.0, -3.0, lra)), expected) << lra;
        EXPECT_EQ(lra_mark(*p.target, lra), expected == "Pass" ? Mark::Good : Mark::Warning);
    }
}

struct ReasonCase {
    const char* what;
    ResultRecord record;
    const char* reason;
};

TEST(Judge, NamesTheFirstRuleBrokenWithItsAmount) {
    Target t = *find_target("ebu-r128-s1");
    t.momentary_max = -15.0;
    t.lra_max = 10.0;
    const ReasonCase cases[] = {
        {"too loud", record(-20.2, -3.0), "2.3 LU too loud"},
        {"too quiet", record(-24.6, -3.0), "1.1 LU too quiet"},
        {"true peak", record(-23.0, -0.6), "true peak 0.4 dB over"},
        {"short-term", record(-23.0, -3.0, 5.0, -16.8, -16.0), "short-term max 1.2 LU over"},
        {"momentary", record(-23.0, -3.0, 5.0, -18.0, -14.3), "momentary max 0.7 LU over"},
        {"loudness range", record(-23.0, -3.0, 13.0, -19.0, -16.0), "loudness range 3.0 LU over"},
        {"integrated before true peak", record(-21.0, 0.5, 20.0, -10.0, -5.0), "1.5 LU too loud"},
        {"true peak before short-term", record(-23.0, 0.0, 20.0, -10.0, -5.0),
         "true peak 1.0 dB over"},
        {"short-term before momentary", record(-23.0, -2.0, 20.0, -17.0, -5.0),
         "short-term max 1.0 LU over"},
        {"momentary before loudness range", record(-23.0, -2.0, 20.0, -18.0, -14.0),
         "momentary max 1.0 LU over"},
        {"an amount under 0.05 still shows", record(-22.46, -3.0), "0.1 LU too loud"},
        {"an amount of 0.04 in true peak", record(-23.0, -0.96), "true peak 0.1 dB over"},
        {"amounts round to nearest", record(-22.26, -3.0), "0.2 LU too loud"},
        {"integrated of -inf", record(-INF, -3.0), "too quiet"},
        {"true peak of +inf", record(-23.0, INF), "true peak over"},
        {"a value that compares with nothing is outside", record(std::nan(""), -3.0), "too loud"},
        {"silence has no true peak: that breaks nothing", record(-23.0), "Pass"},
        {"no short-term value (under 3 s): that breaks nothing",
         record(-23.0, -3.0, 1.0, std::nullopt, -16.0), "Pass"},
        {"true peak of -inf passes", record(-23.0, -INF), "Pass"},
    };
    for (const ReasonCase& c : cases) EXPECT_EQ(verdict_text(t, c.record), c.reason) << c.what;
}

// The count a batch closes with, the same in both programs: rows without
// values are not judged, and the words name the target.
TEST(VerdictTally, CountsTheJudgedRowsAndThosePassing) {
    const Target& t = *find_target("ebu-r128");
    struct Case {
        const char* what;
        std::vector<ResultRecord> records;
        size_t passed, judged;
        const char* text;
    };
    const ResultRecord failed("b.wav", "/b.wav", std::nullopt, std::nullopt, std::nullopt,
                              std::string("Decode error"));
    const Case cases[] = {
        {"none", {}, 0, 0, "0 of 0 pass EBU R 128"},
        {"one passing", {record(-23.0, -2.0)}, 1, 1, "1 of 1 pass EBU R 128"},
        {"one too loud", {record(-20.0, -2.0)}, 0, 1, "0 of 1 pass EBU R 128"},
        {"a failed file is not judged",
         {record(-23.0, -2.0), failed, record(-30.0, -2.0)},
         1,
         2,
         "1 of 2 pass EBU R 128"},
        {"a file without integrated loudness is not judged",
         {record(std::nullopt, -2.0)},
         0,
         0,
         "0 of 0 pass EBU R 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VerdictTally tally = tally_verdicts(t, c.records);
        EXPECT_EQ(tally.passed, c.passed);
        EXPECT_EQ(tally.judged, c.judged);
        EXPECT_EQ(tally.any_fails(), c.passed < c.judged);
        EXPECT_EQ(pass_count_text(tally, t), c.text);
    }
}

TEST(Judge, GivesNothingForARowWithoutValues) {
    const Target& t = default_target();
    EXPECT_FALSE(judge(t, ResultRecord("a.wav", "/a.wav", std::nullopt, std::nullopt, std::nullopt,
                                       std::string("Too short"))));
    // An error record keeps no verdict even should it carry a value.
    EXPECT_FALSE(judge(t, ResultRecord("a.wav", "/a.wav", -20.0, -3.0, 4.0,
                                       std::string("Failed to analyze (ffmpeg error)"))));
    EXPECT_FALSE(judge(t, record(std::nullopt, -3.0, 4.0)));
    EXPECT_FALSE(judge(t, ResultRecord()));
}

// The default target colours exactly as the table always has: -24 to -14
// LUFS and a true peak at most -1 good, a missing value plain, a loudness of
// -inf a warning, a true peak of -inf good, the loudness range never judged.
TEST(Marks, TheDefaultTargetColoursAsTheTableAlwaysHas) {
    const Target& t = default_target();
    struct Case {
        std::optional<double> value;
        Mark integrated, true_peak, lra;
    };
    const Case cases[] = {
        {std::nullopt, Mark::Unjudged, Mark::Unjudged, Mark::Unjudged},
        {-INF, Mark::Warning, Mark::Good, Mark::Unjudged},
        {INF, Mark::Warning, Mark::Warning, Mark::Unjudged},
        {std::nan(""), Mark::Warning, Mark::Warning, Mark::Unjudged},
        {-70.0, Mark::Warning, Mark::Good, Mark::Unjudged},
        {-24.0, Mark::Good, Mark::Good, Mark::Unjudged},
        {-14.0, Mark::Good, Mark::Good, Mark::Unjudged},
        {-13.9, Mark::Warning, Mark::Good, Mark::Unjudged},
        {-1.0, Mark::Warning, Mark::Good, Mark::Unjudged},
        {-0.9, Mark::Warning, Mark::Warning, Mark::Unjudged},
        {5.0, Mark::Warning, Mark::Warning, Mark::Unjudged},
    };
    for (const Case& c : cases) {
        const std::string what = c.value ? std::to_string(*c.value) : "absent";
        EXPECT_EQ(integrated_mark(t, c.value), c.integrated) << what;
        EXPECT_EQ(true_peak_mark(t, c.value), c.true_peak) << what;
        EXPECT_EQ(lra_mark(t, c.value), c.lra) << what;
        EXPECT_EQ(short_term_mark(t, c.value), Mark::Unjudged) << what;
        EXPECT_EQ(momentary_mark(t, c.value), Mark::Unjudged) << what;
    }
}

struct RefusedCase {
    const char* text;
    const char* error_start;  // the field named first
};

TEST(CustomTarget, NonsenseIsRefusedNamingTheField) {
    const RefusedCase cases[] = {
        {"integrated=-20,tolerance=-1", "tolerance: must not be negative"},
        {"integrated=-20,tolerance=1,true-peak=3.1", "true-peak: above +3 dBTP"},
        {"integrated=-20,tolerance=1,true-peak=+4", "true-peak: above +3 dBTP"},
        {"integrated=loud,tolerance=1", "integrated: 'loud' is not a number"},
        {"integrated=-20,tolerance=1dB", "tolerance: '1dB' is not a number"},
        {"integrated=-20,tolerance=", "tolerance: '' is not a number"},
        {"integrated=-20,tolerance=nan", "tolerance: 'nan' is not a number"},
        {"integrated=-inf,tolerance=1", "integrated: '-inf' is not a number"},
        {"integrated=-20,tolerance=1,lra=+-3", "lra: '+-3' is not a number"},
        {"integrated=-20,tolerance=1,lra=-2", "lra: must not be negative"},
        {"integrated=1e308,tolerance=1e308", "integrated: above +10 LUFS"},
        {"integrated=-20,tolerance=1,short-term=x", "short-term: 'x' is not a number"},
        {"integrated=-20,tolerance=1,momentary=1e999", "momentary: '1e999' is not a number"},
        {"integrated=-20", "tolerance: needed with integrated"},
        {"tolerance=1", "tolerance: needs integrated"},
        {"integrated-min=-14,integrated-max=-24", "integrated-min: is above integrated-max"},
        {"integrated-min=-24", "integrated-max: needed with integrated-min"},
        {"integrated-max=-14", "integrated-min: needed with integrated-max"},
        {"integrated=-20,tolerance=1,integrated-min=-24,integrated-max=-14",
         "integrated: give either"},
        {"", "integrated: missing"},
        {"true-peak=-1", "integrated: missing"},
        {"integrated=-20,tolerance=1,tolerance=2", "tolerance: given twice"},
        {"integrated=-20,tolerance=1,true-peak", "true-peak: needs a value"},
        {"integrated=-20,tolerance=1,peak=-1", "'peak' is not a field of a custom target"},
    };
    for (const RefusedCase& c : cases) {
        const ParsedTarget p = parse_custom_target(c.text);
        EXPECT_FALSE(p.target) << c.text;
        EXPECT_TRUE(p.error.starts_with(c.error_start)) << c.text << " -> " << p.error;
    }
}

// Each field within what a meter can show, both ends included: a number
// beyond is refused naming the field, and one on an end is a target whose
// verdicts read as short as any.
TEST(CustomTarget, ValuesBeyondWhatAMeterShowsAreRefusedNamingTheField) {
    const std::string band = "integrated=-20,tolerance=1";
    const RefusedCase refused[] = {
        {"integrated=1e308,tolerance=1", "integrated: above +10 LUFS"},
        {"integrated=10.01,tolerance=1", "integrated: above +10 LUFS"},
        {"integrated=-100.1,tolerance=1", "integrated: below -100 LUFS"},
        {"integrated=-20,tolerance=20.5", "tolerance: above 20 LU"},
        {"integrated-min=-1e308,integrated-max=-14", "integrated-min: below -100 LUFS"},
        {"integrated-min=-24,integrated-max=1e308", "integrated-max: above +10 LUFS"},
        {"integrated=-20,tolerance=1,true-peak=-1e308", "true-peak: below -100 dBTP"},
        {"integrated=-20,tolerance=1,true-peak=-100.5", "true-peak: below -100 dBTP"},
        {"integrated=-20,tolerance=1,lra=1e308", "lra: above 50 LU"},
        {"integrated=-20,tolerance=1,lra=50.1", "lra: above 50 LU"},
        {"integrated=-20,tolerance=1,short-term=1e308", "short-term: above +10 LUFS"},
        {"integrated=-20,tolerance=1,short-term=-101", "short-term: below -100 LUFS"},
        {"integrated=-20,tolerance=1,momentary=10.5", "momentary: above +10 LUFS"},
        {"integrated=-20,tolerance=1,momentary=-1e308", "momentary: below -100 LUFS"},
    };
    for (const RefusedCase& c : refused) {
        const ParsedTarget p = parse_custom_target(c.text);
        EXPECT_FALSE(p.target) << c.text;
        EXPECT_EQ(p.error, c.error_start) << c.text;
        // The scanner's --target reads the same text.
        EXPECT_EQ(target_from_name(std::string("custom:") + c.text).error, c.error_start);
    }
    const char* const accepted[] = {
        "integrated=10,tolerance=0,true-peak=3,lra=0,short-term=10,momentary=10",
        "integrated=-100,tolerance=20,true-peak=-100,lra=50,short-term=-100,momentary=-100",
        "integrated-min=-100,integrated-max=10",
    };
    for (const char* text : accepted) {
        const ParsedTarget p = parse_custom_target(text);
        ASSERT_TRUE(p.target) << text << ": " << p.error;
        // The furthest a measured value lies from a limit: the meter's floor
        // against the highest level, its top against the lowest.
        for (const double lufs : {-120.7, 20.0}) {
            const std::string verdict = verdict_text(*p.target, record(lufs, 20.0));
            EXPECT_LE(verdict.size(), 30u) << text << ": " << verdict;
        }
    }
}

TEST(CustomTarget, ReadsBothFormsWithBlanksAndDefaults) {
    ParsedTarget p = parse_custom_target(" integrated = -16.3 , tolerance=0.2, lra=7,");
    ASSERT_TRUE(p.target) << p.error;
    EXPECT_EQ(p.target->key, "custom");
    EXPECT_EQ(p.target->name, "Custom");
    EXPECT_EQ(p.target->integrated_centre, -16.3);
    EXPECT_NEAR(p.target->integrated_low, -16.5, 1e-12);
    EXPECT_NEAR(p.target->integrated_high, -16.1, 1e-12);
    EXPECT_EQ(p.target->true_peak_max, -1.0);
    EXPECT_EQ(p.target->lra_max, 7.0);
    EXPECT_FALSE(p.target->short_term_max);
    EXPECT_FALSE(p.target->momentary_max);
    // Limits computed from a centre still include the decimals on them.
    EXPECT_EQ(verdict_text(*p.target, record(-16.1, -3.0)), "Pass");
    EXPECT_EQ(verdict_text(*p.target, record(-16.5, -3.0)), "Pass");
    EXPECT_EQ(verdict_text(*p.target, record(-16.0, -3.0)), "0.1 LU too loud");
    // Where centre and tolerance add up a hair inside the decimal the user
    // meant (-29.9 - 0.2 and -29.8 + 0.4 in doubles), that decimal still
    // passes.
    for (const auto& [text, value] :
         std::vector<std::pair<const char*, double>>{{"integrated=-29.9,tolerance=0.2", -30.1},
                                                     {"integrated=-29.8,tolerance=0.4", -29.4}}) {
        const ParsedTarget edge = parse_custom_target(text);
        ASSERT_TRUE(edge.target) << text;
        EXPECT_EQ(verdict_text(*edge.target, record(value, -3.0)), "Pass") << text;
        EXPECT_EQ(integrated_mark(*edge.target, value), Mark::Good) << text;
    }

    p = parse_custom_target(
        "integrated-min=-24,integrated-max=-14,true-peak=+3,short-term=-18,"
        "momentary=-15,tolerance-free=");
    EXPECT_FALSE(p.target);
    p = parse_custom_target(
        "integrated-min=-24,integrated-max=-14,true-peak=+3,short-term=-18,"
        "momentary=-15");
    ASSERT_TRUE(p.target) << p.error;
    EXPECT_FALSE(p.target->integrated_centre);
    EXPECT_EQ(p.target->integrated_low, -24.0);
    EXPECT_EQ(p.target->integrated_high, -14.0);
    EXPECT_EQ(p.target->true_peak_max, 3.0);
    EXPECT_EQ(p.target->short_term_max, -18.0);
    EXPECT_EQ(p.target->momentary_max, -15.0);
    // A tolerance of zero is a target with no room, not nonsense.
    EXPECT_TRUE(parse_custom_target("integrated=-23,tolerance=0").target);
}

TEST(CustomTarget, ItsTextReadsBackToTheSameTarget) {
    const char* texts[] = {
        "integrated=-23,tolerance=0.5",
        "integrated=-16.3,tolerance=0.2,true-peak=-2.5,lra=7",
        "integrated-min=-24,integrated-max=-14,true-peak=3,short-term=-18,momentary=-15",
        "integrated=-0.05,tolerance=0.25,lra=0",
    };
    for (const char* text : texts) {
        const ParsedTarget first = parse_custom_target(text);
        ASSERT_TRUE(first.target) << text << ": " << first.error;
        const std::string written = custom_target_text(*first.target);
        const ParsedTarget again = parse_custom_target(written);
        ASSERT_TRUE(again.target) << written << ": " << again.error;
        const Target& a = *first.target;
        const Target& b = *again.target;
        EXPECT_NEAR(a.integrated_low, b.integrated_low, 1e-9) << written;
        EXPECT_NEAR(a.integrated_high, b.integrated_high, 1e-9) << written;
        EXPECT_EQ(a.integrated_centre.has_value(), b.integrated_centre.has_value()) << written;
        EXPECT_EQ(a.true_peak_max, b.true_peak_max) << written;
        EXPECT_EQ(a.lra_max, b.lra_max) << written;
        EXPECT_EQ(a.short_term_max, b.short_term_max) << written;
        EXPECT_EQ(a.momentary_max, b.momentary_max) << written;
        // Written as a person would: no 0.19999999999999929.
        EXPECT_EQ(written.find("999"), std::string::npos) << written;
    }
    EXPECT_EQ(custom_target_text(*parse_custom_target("integrated=-16.3,tolerance=0.2").target),
              "integrated=-16.3,tolerance=0.2,true-peak=-1.0");
    // The user who set nothing gets the default's values.
    const ParsedTarget d = parse_custom_target(custom_target_text(default_custom_target()));
    ASSERT_TRUE(d.target);
    EXPECT_EQ(d.target->integrated_low, -24.0);
    EXPECT_EQ(d.target->integrated_high, -14.0);
    EXPECT_EQ(d.target->true_peak_max, -1.0);
}

TEST(TargetFromName, TakesKeysAndCustomValuesAndListsTheNamesOtherwise) {
    for (const Target& t : builtin_targets()) {
        const ParsedTarget p = target_from_name(t.key);
        ASSERT_TRUE(p.target) << t.key;
        EXPECT_EQ(p.target->name, t.name);
    }
    ParsedTarget p = target_from_name("custom:integrated=-20,tolerance=2,true-peak=-2");
    ASSERT_TRUE(p.target) << p.error;
    EXPECT_EQ(p.target->integrated_high, -18.0);
    EXPECT_EQ(p.target->true_peak_max, -2.0);

    p = target_from_name("custom:integrated=-20,tolerance=-2");
    EXPECT_FALSE(p.target);
    EXPECT_TRUE(p.error.starts_with("tolerance:")) << p.error;

    p = target_from_name("custom");
    EXPECT_FALSE(p.target);
    EXPECT_NE(p.error.find("custom:integrated="), std::string::npos) << p.error;

    p = target_from_name("r128");
    EXPECT_FALSE(p.target);
    EXPECT_NE(p.error.find("'r128'"), std::string::npos) << p.error;
    EXPECT_NE(p.error.find(target_names_text()), std::string::npos) << p.error;
    EXPECT_EQ(target_names_text(),
              "default, ebu-r128, ebu-r128-live, ebu-r128-s1, ebu-r128-s1-momentary, atsc-a85, "
              "op-59, arib-tr-b32, streaming, podcast, amazon-alexa, netflix-programme-qc, custom");
}

TEST(TargetText, RulesAndTheTableSayEveryLimit) {
    EXPECT_EQ(target_rules_text(default_target()),
              "integrated -24.0 to -14.0 LUFS, true peak <= -1.0 dBTP");
    EXPECT_EQ(target_rules_text(*find_target("ebu-r128-s1")),
              "integrated -23.0 LUFS +/- 0.5 LU, true peak <= -1.0 dBTP, short-term max <= -18.0 "
              "LUFS");
    const ParsedTarget p =
        parse_custom_target("integrated=-16,tolerance=1.25,momentary=-12,lra=6.5,true-peak=0");
    ASSERT_TRUE(p.target);
    EXPECT_EQ(target_rules_text(*p.target),
              "integrated -16.0 LUFS +/- 1.25 LU, true peak <= 0.0 dBTP, momentary max <= -12.0 "
              "LUFS, loudness range <= 6.5 LU");

    const std::string table = target_table_text();
    for (const Target& t : builtin_targets()) {
        const size_t start = table.starts_with(t.key + " ") ? 0 : table.find("\n" + t.key + " ");
        ASSERT_NE(start, std::string::npos) << t.key;
        const std::string line = table.substr(start, table.find('\n', start + 1) - start);
        EXPECT_NE(line.find(" " + t.name + " "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" " + target_rules_text(t))) << line;
    }
    EXPECT_NE(table.find("\ncustom "), std::string::npos);
    EXPECT_TRUE(table.ends_with("\n"));
}

}  // namespace
}  // namespace quellaro
