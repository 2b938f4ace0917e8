#include "engine/targets.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/text_join.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {
namespace {

// Limits are inclusive, and a custom limit such as -16.3 + 0.2 lands a hair
// off the decimal the user meant; ffmpeg's values come with one decimal. A
// margin far below that decimal keeps a value on the limit on its inside.
constexpr double SLACK = 1e-9;

// Written as "not within", so that a value that compares with nothing (NaN)
// is outside every limit and never passes.
bool above(double value, double limit) {
    return !(value <= limit + SLACK);
}

bool below(double value, double limit) {
    return !(value >= limit - SLACK);
}

Target centred(std::string key, std::string name, double centre, double tolerance,
               double true_peak_max) {
    Target t;
    t.key = std::move(key);
    t.name = std::move(name);
    t.integrated_centre = centre;
    t.integrated_low = centre - tolerance;
    t.integrated_high = centre + tolerance;
    t.true_peak_max = true_peak_max;
    return t;
}

// The figures and their sources are listed in the user's guide's table of
// targets (docs/user-guide.md).
std::vector<Target> make_builtin_targets() {
    std::vector<Target> all;
    Target band;
    band.key = "default";
    band.name = "Default (-24 to -14 LUFS)";
    band.integrated_low = -24.0;
    band.integrated_high = -14.0;
    band.true_peak_max = -1.0;
    band.source = "Quellaro's own band, the table's colours when nothing else is chosen";
    all.push_back(band);
    const auto add = [&all](Target t, std::string source) {
        t.source = std::move(source);
        all.push_back(std::move(t));
    };
    add(centred("ebu-r128", "EBU R 128", -23.0, 0.5, -1.0), "EBU R 128 (2014), tech.ebu.ch");
    add(centred("ebu-r128-live", "EBU R 128 (live)", -23.0, 1.0, -1.0),
        "EBU R 128 (2014), live programmes");
    Target s1 = centred("ebu-r128-s1", "EBU R 128 s1 (short-form)", -23.0, 0.5, -1.0);
    s1.short_term_max = -18.0;
    add(s1, "EBU R 128 s1, the EBU's announcement of the supplement (tech.ebu.ch, 2014)");
    // The supplement's first version let either maximum decide; its 2016
    // version keeps the short-term one alone.
    Target s1m =
        centred("ebu-r128-s1-momentary", "EBU R 128 s1 (2014, max momentary)", -23.0, 0.5, -1.0);
    s1m.momentary_max = -15.0;
    add(s1m,
        "EBU R 128 s1 version 1, its alternative maximum momentary loudness, the EBU's "
        "announcement of the supplement (tech.ebu.ch, 2014)");
    add(centred("atsc-a85", "ATSC A/85", -24.0, 2.0, -2.0), "ATSC A/85:2013");
    add(centred("op-59", "OP-59 (Australia)", -24.0, 1.0, -2.0), "Free TV Australia OP-59");
    add(centred("arib-tr-b32", "ARIB TR-B32 (Japan)", -24.0, 1.0, -1.0), "ARIB TR-B32");
    add(centred("streaming", "Streaming (-14 LUFS)", -14.0, 1.0, -1.0),
        "Spotify for Artists (the tolerance is Quellaro's)");
    add(centred("podcast", "Podcast (-16 LUFS)", -16.0, 1.0, -1.0),
        "Apple Podcasts, audio requirements");
    // Alexa's page gives -14 as the average to aim at and rejects below -19
    // or above -9: the band is what decides.
    add(centred("amazon-alexa", "Amazon Alexa", -14.0, 5.0, -2.0),
        "Amazon Alexa, Normalizing the Loudness of Audio Content "
        "(developer.amazon.com/docs/alexa/flashbriefing/"
        "normalizing-the-loudness-of-audio-content.html)");
    // Netflix judges dialogue-gated loudness first, which Quellaro does not
    // measure; its QC flags the full programme's only when that fails.
    add(centred("netflix-programme-qc", "Netflix full programme QC (not dialogue-gated)", -24.0,
                3.0, -1.0),
        "Netflix Partner Help Center, Loudness and True Peaks: How to Measure and When to Flag "
        "(partnerhelp.netflixstudios.com), print master, full-programme average by ITU-R "
        "BS.1770-3/-4");
    return all;
}

// A limit as the user wrote it: up to nine significant digits, which gives
// back "0.25" for 0.25 and "0.2" for a tolerance computed as 0.19999...,
// and at least one decimal ("-23.0").
std::string limit_text(double value) {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text == "-0") text = "0";
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The amount a rule is broken by, with one decimal. A value outside its
// limit by less than 0.05 would round to "0.0", which reads as no fault at
// all: it shows as the smallest amount the table writes, 0.1.
std::string amount_text(double amount) {
    const std::string text = one_decimal(amount);
    return text == "0.0" || text == "-0.0" ? "0.1" : text;
}

// "2.3 LU too loud"; a value without end (an integrated loudness of -inf)
// breaks its rule by no number: "too quiet".
std::string with_amount(std::string_view before, double amount, std::string_view unit,
                        std::string_view after) {
    std::string text(before);
    if (std::isfinite(amount)) {
        text += amount_text(amount);
        text += ' ';
        text += unit;
        text += ' ';
    }
    text += after;
    return text;
}

constexpr std::array<std::string_view, 8> FIELDS = {"integrated",     "tolerance", "integrated-min",
                                                    "integrated-max", "true-peak", "lra",
                                                    "short-term",     "momentary"};

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A number as from_chars reads it, with an optional "+" in front (a limit
// such as "+1.5" dBTP reads naturally with one), never "inf" or "nan".
std::optional<double> parse_number(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// What a meter can show, for each field in the order of FIELDS, both ends
// included: levels from -100 to +10 LUFS (a full-scale square wave on every
// channel of a 5.1 mix reads about +10; the meter's floor for silence is
// -120.7, and no delivery asks for less than -100), a true peak from -100 to
// +3 dBTP, a tolerance up to 20 LU (a band 40 LU wide) and a loudness range
// up to 50 LU. A number beyond them is a slip, not a target; it would also
// print in a verdict's reason with every digit it has.
struct Bound {
    double low;
    double high;
    std::string_view below;  // the refusal under the low end
    std::string_view above;  // the refusal over the high end
};

constexpr Bound LEVEL = {-100.0, 10.0, "below -100 LUFS", "above +10 LUFS"};
constexpr std::array<Bound, FIELDS.size()> BOUNDS = {
    LEVEL,
    Bound{0.0, 20.0, "must not be negative", "above 20 LU"},
    LEVEL,
    LEVEL,
    Bound{-100.0, 3.0, "below -100 dBTP", "above +3 dBTP"},
    Bound{0.0, 50.0, "must not be negative", "above 50 LU"},
    LEVEL,
    LEVEL,
};

ParsedTarget refused(std::string_view field, std::string_view problem) {
    return {std::nullopt, std::string(field) + ": " + std::string(problem)};
}

std::string fields_text() {
    std::string text;
    for (std::string_view f : FIELDS) {
        if (!text.empty()) text += ", ";
        text += f;
    }
    return text;
}

}  // namespace

const std::vector<Target>& builtin_targets() {
    static const std::vector<Target> all = make_builtin_targets();
    return all;
}

const Target& default_target() {
    return builtin_targets().front();
}

const Target* find_target(std::string_view key) {
    for (const Target& t : builtin_targets())
        if (t.key == key) return &t;
    return nullptr;
}

std::string target_names_text() {
    std::string text;
    for (const Target& t : builtin_targets()) {
        text += t.key;
        text += ", ";
    }
    text += CUSTOM_KEY;
    return text;
}

ParsedTarget parse_custom_target(std::string_view values) {
    std::array<std::optional<double>, FIELDS.size()> given;
    while (!values.empty()) {
        const size_t comma = values.find(',');
        const std::string_view item = trim_blanks(values.substr(0, comma));
        values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string_view key = trim_blanks(item.substr(0, eq));
        size_t index = 0;
        while (index < FIELDS.size() && FIELDS[index] != key) ++index;
        if (index == FIELDS.size()) {
            return {std::nullopt,
                    join_text({"'", key, "' is not a field of a custom target (the fields are: ",
                               fields_text(), ")"})};
        }
        if (eq == std::string_view::npos)
            return refused(key, "needs a value (" + std::string(key) + "=N)");
        if (given[index]) return refused(key, "given twice");
        const std::string_view text = trim_blanks(item.substr(eq + 1));
        const std::optional<double> number = parse_number(text);
        if (!number) {
            std::string why(1, '\'');
            why += text;
            why += "' is not a number";
            return refused(key, why);
        }
        given[index] = number;
    }
    for (size_t i = 0; i < FIELDS.size(); ++i) {
        if (!given[i]) continue;
        if (*given[i] < BOUNDS[i].low) return refused(FIELDS[i], BOUNDS[i].below);
        if (*given[i] > BOUNDS[i].high) return refused(FIELDS[i], BOUNDS[i].above);
    }
    const auto& [integrated, tolerance, low, high, true_peak, lra, short_term, momentary] = given;

    Target t = default_custom_target();
    t.integrated_centre.reset();
    if (integrated) {
        if (low || high)
            return refused("integrated",
                           "give either integrated and tolerance, or integrated-min and "
                           "integrated-max, not both");
        if (!tolerance) return refused("tolerance", "needed with integrated");
        t.integrated_centre = *integrated;
        t.integrated_low = *integrated - *tolerance;
        t.integrated_high = *integrated + *tolerance;
    } else {
        if (tolerance) return refused("tolerance", "needs integrated");
        if (!low && !high)
            return refused("integrated",
                           "missing: give integrated and tolerance, or integrated-min and "
                           "integrated-max");
        if (!low) return refused("integrated-min", "needed with integrated-max");
        if (!high) return refused("integrated-max", "needed with integrated-min");
        if (*low > *high) return refused("integrated-min", "is above integrated-max");
        t.integrated_low = *low;
        t.integrated_high = *high;
    }
    if (true_peak) t.true_peak_max = *true_peak;
    t.lra_max = lra;
    t.short_term_max = short_term;
    t.momentary_max = momentary;
    return {t, {}};
}

std::string custom_target_text(const Target& target) {
    std::string text;
    if (target.integrated_centre) {
        text = "integrated=" + limit_text(*target.integrated_centre) +
               ",tolerance=" + limit_text(*target.integrated_centre - target.integrated_low);
    } else {
        text = "integrated-min=" + limit_text(target.integrated_low) +
               ",integrated-max=" + limit_text(target.integrated_high);
    }
    text += ",true-peak=" + limit_text(target.true_peak_max);
    if (target.lra_max) text += ",lra=" + limit_text(*target.lra_max);
    if (target.short_term_max) text += ",short-term=" + limit_text(*target.short_term_max);
    if (target.momentary_max) text += ",momentary=" + limit_text(*target.momentary_max);
    return text;
}

std::string target_record_name(const Target& target) {
    if (target.key != CUSTOM_KEY) return target.name;
    return join_text({target.name, " (", custom_target_text(target), ")"});
}

Target default_custom_target() {
    Target t = default_target();
    t.key = std::string(CUSTOM_KEY);
    t.name = std::string(CUSTOM_NAME);
    return t;
}

ParsedTarget target_from_name(std::string_view text) {
    if (const Target* t = find_target(text)) return {*t, {}};
    constexpr std::string_view custom_prefix = "custom:";
    if (text.starts_with(custom_prefix))
        return parse_custom_target(text.substr(custom_prefix.size()));
    if (text == CUSTOM_KEY)
        return {std::nullopt,
                "target 'custom' needs its values, as in "
                "--target custom:integrated=-23,tolerance=1,true-peak=-1"};
    return {std::nullopt, "unknown target '" + std::string(text) +
                              "' (the targets are: " + target_names_text() + ")"};
}

std::string target_rules_text(const Target& target) {
    std::string text = "integrated ";
    if (target.integrated_centre) {
        text += limit_text(*target.integrated_centre) + " LUFS +/- " +
                limit_text(*target.integrated_centre - target.integrated_low) + " LU";
    } else {
        text += limit_text(target.integrated_low) + " to " + limit_text(target.integrated_high) +
                " LUFS";
    }
    text += ", true peak <= " + limit_text(target.true_peak_max) + " dBTP";
    if (target.short_term_max)
        text += ", short-term max <= " + limit_text(*target.short_term_max) + " LUFS";
    if (target.momentary_max)
        text += ", momentary max <= " + limit_text(*target.momentary_max) + " LUFS";
    if (target.lra_max) text += ", loudness range <= " + limit_text(*target.lra_max) + " LU";
    return text;
}

std::string target_table_text() {
    size_t key_width = CUSTOM_KEY.size();
    size_t name_width = CUSTOM_NAME.size();
    for (const Target& t : builtin_targets()) {
        key_width = std::max(key_width, t.key.size());
        name_width = std::max(name_width, t.name.size());
    }
    auto line = [&](std::string_view key, std::string_view name, std::string_view rules) {
        std::string text(key);
        text.append(key_width + 2 - key.size(), ' ');
        text += name;
        text.append(name_width + 2 - name.size(), ' ');
        text += rules;
        text += '\n';
        return text;
    };
    std::string text;
    for (const Target& t : builtin_targets()) text += line(t.key, t.name, target_rules_text(t));
    text += line(CUSTOM_KEY, CUSTOM_NAME,
                 "--target custom:FIELD=N,... with integrated=N,tolerance=N or "
                 "integrated-min=N,integrated-max=N; true-peak=N (default -1); optional lra=N, "
                 "short-term=N, momentary=N");
    return text;
}

std::optional<Verdict> judge(const Target& target, const ResultRecord& record) {
    if (record.error || !record.values.integrated_lufs) return std::nullopt;
    const double lufs = *record.values.integrated_lufs;
    if (above(lufs, target.integrated_high))
        return Verdict{false, with_amount("", lufs - target.integrated_high, "LU", "too loud")};
    if (below(lufs, target.integrated_low))
        return Verdict{false, with_amount("", target.integrated_low - lufs, "LU", "too quiet")};
    if (const auto& tp = record.values.true_peak; tp && above(*tp, target.true_peak_max))
        return Verdict{false, with_amount("true peak ", *tp - target.true_peak_max, "dB", "over")};
    if (const auto& st = record.max_short_term;
        st && target.short_term_max && above(*st, *target.short_term_max))
        return Verdict{false,
                       with_amount("short-term max ", *st - *target.short_term_max, "LU", "over")};
    if (const auto& m = record.max_momentary;
        m && target.momentary_max && above(*m, *target.momentary_max))
        return Verdict{false,
                       with_amount("momentary max ", *m - *target.momentary_max, "LU", "over")};
    if (const auto& lra = record.values.lra; lra && target.lra_max && above(*lra, *target.lra_max))
        return Verdict{false, with_amount("loudness range ", *lra - *target.lra_max, "LU", "over")};
    return Verdict{true, "Pass"};
}

void VerdictTally::add(const std::optional<Verdict>& verdict) {
    if (!verdict) return;
    ++judged;
    if (verdict->pass) ++passed;
}

VerdictTally tally_verdicts(const Target& target, const std::vector<ResultRecord>& records) {
    VerdictTally tally;
    for (const ResultRecord& record : records) tally.add(judge(target, record));
    return tally;
}

std::string pass_count_text(const VerdictTally& tally, const Target& target) {
    return std::to_string(tally.passed) + " of " + std::to_string(tally.judged) + " pass " +
           target.name;
}

Mark integrated_mark(const Target& target, std::optional<double> lufs) {
    if (!lufs) return Mark::Unjudged;
    return below(*lufs, target.integrated_low) || above(*lufs, target.integrated_high)
               ? Mark::Warning
               : Mark::Good;
}

Mark true_peak_mark(const Target& target, std::optional<double> dbtp) {
    if (!dbtp) return Mark::Unjudged;
    return above(*dbtp, target.true_peak_max) ? Mark::Warning : Mark::Good;
}

namespace {

Mark upper_mark(std::optional<double> limit, std::optional<double> value) {
    if (!value || !limit) return Mark::Unjudged;
    return above(*value, *limit) ? Mark::Warning : Mark::Good;
}

}  // namespace

Mark lra_mark(const Target& target, std::optional<double> lu) {
    return upper_mark(target.lra_max, lu);
}

Mark short_term_mark(const Target& target, std::optional<double> lufs) {
    return upper_mark(target.short_term_max, lufs);
}

Mark momentary_mark(const Target& target, std::optional<double> lufs) {
    return upper_mark(target.momentary_max, lufs);
}

}  // namespace quellaro
