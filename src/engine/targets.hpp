// Delivery targets: what a file must meet to be delivered somewhere, the
// verdict on a measured record, and the mark that colours each value. One
// table for both front ends, so the window and quellaro-scan judge alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"

namespace quellaro {

struct Target {
    std::string key;   // the command line's name: "default", "ebu-r128", ..., "custom"
    std::string name;  // shown: "EBU R 128"
    // Integrated loudness in LUFS, both ends included.
    double integrated_low = -24.0;
    double integrated_high = -14.0;
    // Set when the document states a value with a tolerance rather than a
    // range; low and high are then centre - tolerance and centre + tolerance.
    std::optional<double> integrated_centre;
    double true_peak_max = -1.0;  // dBTP, included
    // Upper limits, included; absent where the target sets none.
    std::optional<double> lra_max;         // LU
    std::optional<double> short_term_max;  // LUFS
    std::optional<double> momentary_max;   // LUFS
    // Where the figures come from, in words (a built-in target's document
    // and its page); empty for a custom target.
    std::string source;
};

// The built-in targets, the default first: the table's own band when no
// delivery target is chosen (integrated -24 to -14 LUFS, true peak at most -1 dBTP, no
// loudness-range limit).
const std::vector<Target>& builtin_targets();
const Target& default_target();

// The built-in target of that key; nothing for any other text ("custom"
// included: its values are the user's).
const Target* find_target(std::string_view key);

// "default, ebu-r128, ..., custom": the keys a command line accepts.
std::string target_names_text();

// The key and shown name of the user's own target.
inline constexpr std::string_view CUSTOM_KEY = "custom";
inline constexpr std::string_view CUSTOM_NAME = "Custom";

// A target read from text, or why not: `error` names the field at fault
// ("true-peak: ... above +3 dBTP"). Exactly one of the two is set.
struct ParsedTarget {
    std::optional<Target> target;
    std::string error;
};

// A custom target's values as "key=value" pairs joined by commas, the same
// text on a command line (--target custom:VALUES) and in a settings file:
//   integrated=-23,tolerance=0.5   or   integrated-min=-24,integrated-max=-14
//   true-peak=-1                   (dBTP; default -1)
//   lra=, short-term=, momentary=  (optional upper limits)
// Blanks around keys and values are ignored; a key may appear once. Each
// value must lie within what a meter can show: levels (integrated, its
// -min and -max, short-term, momentary) from -100 to +10 LUFS, true-peak
// from -100 to +3 dBTP, tolerance from 0 to 20 LU, lra from 0 to 50 LU,
// both ends included.
ParsedTarget parse_custom_target(std::string_view values);
// The values of a custom target as parse_custom_target reads them back.
std::string custom_target_text(const Target& target);
// The target as a record names it (the Target column): a built-in
// target's shown name; a custom one's name with its values, "Custom
// (integrated=-18,tolerance=1,true-peak=-2)", so that rows judged against two
// sets of custom values are never taken for one another.
std::string target_record_name(const Target& target);
// A custom target for a user who has set none: the default's values.
Target default_custom_target();

// A target as a command line names it: a built-in key, or
// "custom:VALUES". An unknown name's error lists the names; "custom" alone
// is an error that asks for the values (the window, which remembers them,
// takes that name before asking here).
ParsedTarget target_from_name(std::string_view text);

// The target's rules in one line of ASCII:
// "integrated -23.0 LUFS +/- 0.5 LU, true peak <= -1.0 dBTP".
std::string target_rules_text(const Target& target);

// What --list-targets prints: a line per built-in target (name, key,
// rules) and how to give custom values.
std::string target_table_text();

// The verdict on a measured row: "Pass", or the first rule broken, in the
// order integrated, true peak, short-term max, momentary max, loudness
// range, with its amount ("2.3 LU too loud", "true peak 0.4 dB over").
struct Verdict {
    bool pass = false;
    std::string reason;
};

// Nothing for a row without values (a failed record, or no integrated
// loudness). A value the meter did not give (no true peak in silence, no
// short-term loudness in a sound shorter than 3 s) breaks no rule.
std::optional<Verdict> judge(const Target& target, const ResultRecord& record);

// How many of a batch's rows have a verdict, and how many of those pass:
// the count both front ends close a batch with.
struct VerdictTally {
    size_t passed = 0;
    size_t judged = 0;

    // A row without a verdict (no values) is not judged.
    void add(const std::optional<Verdict>& verdict);
    bool any_fails() const { return passed < judged; }
};

// Every record judged against the target.
VerdictTally tally_verdicts(const Target& target, const std::vector<ResultRecord>& records);

// "9 of 11 pass EBU R 128": how many of the rows with a verdict pass, for a
// batch's closing words.
std::string pass_count_text(const VerdictTally& tally, const Target& target);

// How a value is coloured against the target: Good inside its limit,
// Warning outside, Unjudged where there is no value or the target sets no limit.
enum class Mark { Good, Warning, Unjudged };

Mark integrated_mark(const Target& target, std::optional<double> lufs);
Mark true_peak_mark(const Target& target, std::optional<double> dbtp);
Mark lra_mark(const Target& target, std::optional<double> lu);
Mark short_term_mark(const Target& target, std::optional<double> lufs);
Mark momentary_mark(const Target& target, std::optional<double> lufs);

}  // namespace quellaro
