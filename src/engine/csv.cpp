#include "engine/csv.hpp"

#include <charconv>
#include <string_view>

#include "base/text_join.hpp"
#include "base/unicode.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

// Minimal quoting: only a separator, a quote or a line break forces quotes,
// and a line break inside is kept byte for byte.
void append_csv_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

namespace {

void append_field(std::string& out, std::string_view field) {
    append_csv_field(out, field);
}

void append_value(std::string& out, const std::optional<double>& value) {
    if (value) out += csv_number(*value);
}

// Zero-padded decimal, without any locale in the way.
void append_padded(std::string& out, long value, int width) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
    if (value < 0) out += '-';
    for (int n = static_cast<int>(end - digits); n < width; ++n) out += '0';
    out.append(digits, end);
}

}  // namespace

std::string csv_number(double value) {
    return one_decimal(value);
}

namespace {

constexpr std::string_view HEADER = "File Name,File Path,LUFS,TP,LRA,Error";

// The six columns every CSV starts with, without the line's end.
void append_first_columns(std::string& out, const ResultRecord& r) {
    append_field(out, r.filename);
    out += ',';
    append_field(out, r.filepath);
    out += ',';
    append_value(out, r.values.integrated_lufs);
    out += ',';
    append_value(out, r.values.true_peak);
    out += ',';
    append_value(out, r.values.lra);
    out += ',';
    if (r.error) append_field(out, *r.error);
}

// The byte-order mark, then the header line: the six columns every CSV
// starts with and `more` after them.
std::string csv_start(std::string_view more) {
    return join_text({uni::BYTE_ORDER_MARK, HEADER, more, "\r\n"});
}

}  // namespace

std::string csv_text(const std::vector<ResultRecord>& records) {
    std::string out = csv_start({});
    for (const ResultRecord& r : records) {
        append_first_columns(out, r);
        out += "\r\n";
    }
    return out;
}

std::string csv_text_with_verdicts(const std::vector<ResultRecord>& records, const Target& target,
                                   bool corrections) {
    std::string out =
        csv_start(corrections ? ",Target,Verdict,Reason,Max momentary,Max short-term,Length,Track,"
                                "Dual mono,Gain,Corrected integrated,Corrected true peak,"
                                "Corrected verdict,Correction,Copy"
                              : ",Target,Verdict,Reason,Max momentary,Max short-term,Length,Track,"
                                "Dual mono");
    for (const ResultRecord& r : records) {
        append_first_columns(out, r);
        out += ',';
        append_field(out, target_record_name(target));
        out += ',';
        if (const std::optional<Verdict> verdict = judge(target, r)) {
            out += verdict->pass ? "Pass," : "Fail,";
            if (!verdict->pass) append_field(out, verdict->reason);
        } else {
            out += ',';
        }
        out += ',';
        append_value(out, r.max_momentary);
        out += ',';
        append_value(out, r.max_short_term);
        out += ',';
        append_value(out, r.length_seconds);
        out += ',';
        append_field(out, r.track_label);
        out += ',';
        if (r.dual_mono) out += "yes";
        if (corrections) {
            const CorrectionRecord c = r.correction.value_or(CorrectionRecord{});
            out += ',';
            append_value(out, c.gain_db);
            out += ',';
            append_value(out, c.after.integrated_lufs);
            out += ',';
            append_value(out, c.after.true_peak);
            out += ',';
            append_field(out, c.verdict);
            out += ',';
            append_field(out, c.note);
            out += ',';
            append_field(out, c.copy);
        }
        out += "\r\n";
    }
    return out;
}

std::string default_export_name(const std::tm& local) {
    std::string name = "audio_analysis_";
    append_padded(name, local.tm_year + 1900L, 4);
    append_padded(name, local.tm_mon + 1L, 2);
    append_padded(name, local.tm_mday, 2);
    name += '_';
    append_padded(name, local.tm_hour, 2);
    append_padded(name, local.tm_min, 2);
    append_padded(name, local.tm_sec, 2);
    name += ".csv";
    return name;
}

std::tm local_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

}  // namespace quellaro
