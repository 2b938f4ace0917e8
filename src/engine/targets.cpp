#include "engine/targets.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "engine/text_rules.hpp"

namespace quellaro {
namespace {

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

std::vector<Target> make_builtin_targets() {
    std::vector<Target> all;
    Target band;
    band.key = "default";
    band.name = "Default (-24 to -14 LUFS)";
    band.integrated_low = -24.0;
    band.integrated_high = -14.0;
    band.true_peak_max = -1.0;
    all.push_back(band);
    all.push_back(centred("ebu-r128", "EBU R 128", -23.0, 0.5, -1.0));
    all.push_back(centred("ebu-r128-live", "EBU R 128 live", -23.0, 1.0, -1.0));
    Target s1 = centred("ebu-r128-s1", "EBU R 128 s1", -23.0, 0.5, -1.0);
    s1.short_term_max = -18.0;
    all.push_back(s1);
    all.push_back(centred("atsc-a85", "ATSC A/85", -24.0, 2.0, -2.0));
    all.push_back(centred("op-59", "OP-59", -24.0, 1.0, -2.0));
    all.push_back(centred("arib-tr-b32", "ARIB TR-B32", -24.0, 1.0, -1.0));
    all.push_back(centred("streaming", "Streaming", -14.0, 1.0, -1.0));
    all.push_back(centred("podcast", "Podcast", -16.0, 1.0, -1.0));
    return all;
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

ParsedTarget parse_custom_target(std::string_view) {
    return {default_custom_target(), {}};
}

std::string custom_target_text(const Target&) {
    return {};
}

Target default_custom_target() {
    Target t = default_target();
    t.key = std::string(CUSTOM_KEY);
    t.name = std::string(CUSTOM_NAME);
    return t;
}

ParsedTarget target_from_name(std::string_view text) {
    if (const Target* t = find_target(text)) return {*t, {}};
    return {std::nullopt, "unknown target '" + std::string(text) +
                              "' (the targets are: " + target_names_text() + ")"};
}

std::string target_rules_text(const Target&) {
    return {};
}

std::string target_table_text() {
    return {};
}

std::optional<Verdict> judge(const Target&, const ResultRecord& record) {
    if (record.error || !record.values.integrated_lufs) return std::nullopt;
    return Verdict{true, "Pass"};
}

Mark integrated_mark(const Target& target, std::optional<double> lufs) {
    if (!lufs) return Mark::None;
    return *lufs >= target.integrated_low && *lufs <= target.integrated_high ? Mark::Good
                                                                             : Mark::Warning;
}

Mark true_peak_mark(const Target& target, std::optional<double> dbtp) {
    if (!dbtp) return Mark::None;
    return *dbtp <= target.true_peak_max ? Mark::Good : Mark::Warning;
}

Mark lra_mark(const Target& target, std::optional<double> lu) {
    if (!lu || !target.lra_max) return Mark::None;
    return *lu <= *target.lra_max ? Mark::Good : Mark::Warning;
}

Mark short_term_mark(const Target& target, std::optional<double> lufs) {
    if (!lufs || !target.short_term_max) return Mark::None;
    return *lufs <= *target.short_term_max ? Mark::Good : Mark::Warning;
}

Mark momentary_mark(const Target& target, std::optional<double> lufs) {
    if (!lufs || !target.momentary_max) return Mark::None;
    return *lufs <= *target.momentary_max ? Mark::Good : Mark::Warning;
}

}  // namespace quellaro
