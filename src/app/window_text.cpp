#include "app/window_text.hpp"

#include "base/text_join.hpp"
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

std::string_view mark_tag(Mark mark) {
    switch (mark) {
        case Mark::Good:
            return "value_good";
        case Mark::Warning:
            return "value_warn";
        case Mark::Unjudged:
            break;
    }
    return "value_normal";
}

std::string_view lufs_tag(std::optional<double> lufs, const Target& target) {
    return mark_tag(integrated_mark(target, lufs));
}

std::string_view tp_tag(std::optional<double> tp, const Target& target) {
    return mark_tag(true_peak_mark(target, tp));
}

std::string_view lra_tag(std::optional<double> lra, const Target& target) {
    return mark_tag(lra_mark(target, lra));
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

std::optional<Cells> cells_of(const MeasurementResult& outcome, const Target& target) {
    if (outcome.stopped()) return std::nullopt;
    Cells cells;
    if (outcome.failure) {
        cells.error = error_cell_text(*outcome.failure);
        return cells;
    }
    const Loudness& v = outcome.values;
    cells.values = {format_value(v.integrated_lufs),
                    std::string(lufs_tag(v.integrated_lufs, target)),
                    format_value(v.true_peak),
                    std::string(tp_tag(v.true_peak, target)),
                    format_value(v.lra),
                    std::string(lra_tag(v.lra, target))};
    return cells;
}

std::optional<Verdict> verdict_of(const ResultRow& row, const Target& target) {
    if (row.state != RowState::Measured) return std::nullopt;
    const std::optional<ResultRecord> record = row.record();
    if (!record) return std::nullopt;
    return judge(target, *record);
}

std::string with_pass_count(std::string_view closing, const std::vector<ResultRow>& rows,
                            const Target& target) {
    std::string text(closing);
    if (rows.empty() || target.key == default_target().key) return text;
    const int section = rows.back().section;
    VerdictTally tally;
    for (const ResultRow& row : rows)
        if (row.section == section) tally.add(verdict_of(row, target));
    if (tally.judged == 0) return text;
    return text + "; " + pass_count_text(tally, target);
}

CorrectionLine correction_line(const CorrectionRecord& correction, std::string_view target_name) {
    CorrectionLine line;
    if (correction.verdict.empty()) {
        // The engine's notes start in lower case, as they follow a colon in
        // the scanner's lines; here one stands alone.
        line.text = correction.note;
        if (!line.text.empty() && line.text.front() >= 'a' && line.text.front() <= 'z')
            line.text.front() = static_cast<char>(line.text.front() - 'a' + 'A');
        line.pass = correction.note == "already passing";
        return line;
    }
    const bool noted = !correction.note.empty();
    line.text = join_text(
        {"Copy: ", correction.verdict, noted ? ", " : "", correction.note, " (", target_name, ")"});
    line.pass = correction.verdict == "Pass" && !correction.copy.empty();
    return line;
}

std::string verdict_line(const Verdict& verdict, const Target& target) {
    return verdict.reason + " (" + target.name + ")";
}

}  // namespace quellaro
