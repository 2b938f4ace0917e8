#include "app/window_text.hpp"

#include "base/unicode.hpp"
#include "engine/batch_rules.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

std::string media_file_pattern() {
    std::string pattern;
    for (std::string_view ext : MEDIA_EXTENSIONS) {
        if (!pattern.empty()) pattern += ' ';
        pattern += '*';
        pattern += ext;
    }
    return pattern;
}

std::string trim_white_space(std::string_view text) {
    std::u32string cps = uni::decode_utf8(text);
    size_t begin = 0, end = cps.size();
    while (begin < end && uni::is_white_space(cps[begin])) ++begin;
    while (end > begin && uni::is_white_space(cps[end - 1])) --end;
    return uni::encode_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

bool is_fresh(std::string_view area_text, std::string_view guide_text) {
    const std::string shown = trim_white_space(area_text);
    return shown.empty() || shown == trim_white_space(guide_text);
}

std::string error_cell_text(const Failure& failure) {
    if (const std::optional<std::string_view> label = failure_label(failure.kind))
        return "\t(" + std::string(*label) + ")";
    return "\t(Error: " + failure.text + ")";
}

std::string format_value(std::optional<double> value) {
    if (!value) return "   N/A";
    std::string text = one_decimal(*value);
    if (text.size() < 6) text.insert(0, 6 - text.size(), ' ');
    return text;
}

std::string_view lufs_tag(std::optional<double> lufs) {
    if (!lufs) return "value_normal";
    return *lufs >= LUFS_TARGET_LOW && *lufs <= LUFS_TARGET_HIGH ? "value_good" : "value_warn";
}

std::string_view tp_tag(std::optional<double> tp) {
    if (!tp) return "value_normal";
    return *tp <= -1.0 ? "value_good" : "value_warn";
}

std::string_view lra_tag(std::optional<double>) {
    return "value_normal";
}

std::string row_name_text(const ResultRow& row) {
    std::string label;
    if (row.outcome) {
        if (row.outcome->track > 0) label = row.outcome->track_label;
        if (row.outcome->dual_mono) {
            if (!label.empty()) label += TRACK_SEPARATOR;
            label += TEXT_DUAL_MONO;
        }
    }
    return shorten_track_name(line_safe(base_name(row.path), false), line_safe(label, false));
}

std::string thread_label_text(const ThreadCount& count) {
    return "Using " + std::to_string(count.threads) +
           " threads (CPU: " + std::to_string(count.processors) + " threads)";
}

std::string_view stripe_tag(Stripe stripe) {
    return stripe == Stripe::Odd ? "bg_odd" : "bg_even";
}

std::optional<Cells> cells_of(const MeasurementResult& outcome) {
    if (outcome.stopped()) return std::nullopt;
    Cells cells;
    if (outcome.failure) {
        cells.error = error_cell_text(*outcome.failure);
        return cells;
    }
    const Loudness& v = outcome.values;
    cells.values = {format_value(v.integrated_lufs),
                    std::string(lufs_tag(v.integrated_lufs)),
                    format_value(v.true_peak),
                    std::string(tp_tag(v.true_peak)),
                    format_value(v.lra),
                    std::string(lra_tag(v.lra))};
    return cells;
}

}  // namespace quellaro
