#include "engine/json_lines.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "engine/text_rules.hpp"
#include "measure/tracks.hpp"

namespace quellaro {

namespace {

using Json = nlohmann::ordered_json;

Json number_or_null(const std::optional<double>& value) {
    const std::optional<double> v = one_decimal_value(value);
    return v ? Json(*v) : Json(nullptr);
}

Json text_or_null(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(valid_utf8(text));
}

Json record_object(const ResultRecord& r, const Target& target, bool corrections) {
    Json o;
    o["file_name"] = valid_utf8(r.filename);
    o["file_path"] = valid_utf8(r.filepath);
    // Only where the text above lost bytes: a consumer that finds it takes
    // the path from here.
    if (!is_utf8(r.filepath)) o["path_bytes"] = base64_text(r.filepath);
    o["integrated_lufs"] = number_or_null(r.values.integrated_lufs);
    o["true_peak_dbtp"] = number_or_null(r.values.true_peak);
    o["lra_lu"] = number_or_null(r.values.lra);
    o["error"] = r.error ? Json(valid_utf8(*r.error)) : Json(nullptr);
    o["target"] = valid_utf8(target.name);
    o["target_key"] = target.key;
    const std::optional<Verdict> verdict = judge(target, r);
    o["verdict"] = verdict ? Json(verdict->pass ? "Pass" : "Fail") : Json(nullptr);
    o["reason"] = verdict && !verdict->pass ? Json(verdict->reason) : Json(nullptr);
    o["max_momentary_lufs"] = number_or_null(r.max_momentary);
    o["max_short_term_lufs"] = number_or_null(r.max_short_term);
    o["length_seconds"] = number_or_null(r.length_seconds);
    o["track"] = r.track > 0 ? Json(r.track) : Json(nullptr);
    o["track_label"] = text_or_null(r.track_label);
    o["dual_mono"] = r.dual_mono;
    // The container is not among what the measurement reads.
    o["format"] = nullptr;
    o["codec"] = text_or_null(r.codec);
    o["sample_rate_hz"] = r.sample_rate > 0 ? Json(r.sample_rate) : Json(nullptr);
    const int channels = layout_channels(r.channel_layout);
    o["channels"] = channels > 0 ? Json(channels) : Json(nullptr);
    o["channel_layout"] = text_or_null(r.channel_layout);
    if (corrections) {
        // The CSV's columns Gain to Copy, in its order.
        const CorrectionRecord c = r.correction.value_or(CorrectionRecord{});
        o["gain_db"] = number_or_null(c.gain_db);
        o["corrected_integrated_lufs"] = number_or_null(c.after.integrated_lufs);
        o["corrected_true_peak_dbtp"] = number_or_null(c.after.true_peak);
        o["corrected_verdict"] = text_or_null(c.verdict);
        o["correction"] = text_or_null(c.note);
        o["copy"] = text_or_null(c.copy);
        // The copy takes its original's name, bytes and all.
        if (!is_utf8(c.copy)) o["copy_bytes"] = base64_text(c.copy);
    }
    return o;
}

}  // namespace

std::optional<double> one_decimal_value(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    const std::string text = one_decimal(*value);
    double read = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), read);
    if (ec != std::errc() || end != text.data() + text.size()) return value;
    return read;
}

bool is_utf8(std::string_view bytes) {
    return uni::encode_utf8(uni::decode_utf8(bytes)) == bytes;
}

std::string valid_utf8(std::string_view bytes) {
    if (is_utf8(bytes)) return std::string(bytes);
    return uni::encode_utf8(uni::decode_utf8(bytes));
}

std::string base64_text(std::string_view bytes) {
    static constexpr char DIGITS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto byte = [&](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = byte(i) << 16U | byte(i + 1) << 8U | byte(i + 2);
        for (unsigned shift = 24; shift > 0;) {
            shift -= 6;
            out += DIGITS[(n >> shift) & 63U];
        }
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = byte(i) << 16U;
        if (rest == 2) n |= byte(i + 1) << 8U;
        out += DIGITS[(n >> 18U) & 63U];
        out += DIGITS[(n >> 12U) & 63U];
        out += rest == 2 ? DIGITS[(n >> 6U) & 63U] : '=';
        out += '=';
    }
    return out;
}

std::string json_lines_text(const std::vector<ResultRecord>& records, const Target& target,
                            bool corrections) {
    std::string out;
    for (const ResultRecord& r : records) {
        out += record_object(r, target, corrections)
                   .dump(-1, ' ', false, Json::error_handler_t::strict);
        out += '\n';
    }
    return out;
}

}  // namespace quellaro
