// Reads the three values from ffmpeg's diagnostic text.
//
// The text of a long file runs to many megabytes, almost all of it per-frame
// lines before the summary. Everything here works on the UTF-8 bytes in place
// and decodes code points only where a pattern is being matched: the labels,
// the units and "Summary:" are ASCII, and an ASCII byte always decodes to
// itself (it never belongs to an invalid sequence that becomes U+FFFD), so
// byte searches for them find exactly what a search of the decoded text finds.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/unicode.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

namespace {

constexpr std::string_view SUMMARY_MARK = "Summary:";
// The meter's log prefix: "[Parsed_ebur128_0 @ 0x55cc08010c40] ".
constexpr std::string_view METER_PREFIX = "[Parsed_ebur128_";
constexpr std::string_view PREFIX_END = "] ";

size_t skip_white_space(std::string_view text, size_t pos) {
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            // The common case: ASCII needs no decoding. The property comes
            // from ICU all the same, so that one rule decides everywhere.
            if (!uni::is_white_space(byte)) return pos;
            ++pos;
            continue;
        }
        size_t next;
        if (!uni::is_white_space(uni::decode_next(text, pos, next))) return pos;
        pos = next;
    }
    return pos;
}

// Appends the ASCII form of the decimal digits at `pos` to `digits`; returns
// the offset after them.
size_t take_digits(std::string_view text, size_t pos, std::string& digits) {
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= '0' && byte <= '9') {
            digits.push_back(static_cast<char>(byte));
            ++pos;
            continue;
        }
        if (byte < 0x80) return pos;
        size_t next;
        const int value = uni::digit_value(uni::decode_next(text, pos, next));
        if (value < 0) return pos;
        digits.push_back(static_cast<char>('0' + value));
        pos = next;
    }
    return pos;
}

// `number` is "-?[0-9]+(\.[0-9]*)?" in ASCII. Always yields a value: beyond
// the double range it is an infinity of its sign, below it a zero of its sign.
double to_double(const std::string& number) {
    double value = 0.0;
    const char* first = number.data();
    const char* last = first + number.size();
    const auto ec = std::from_chars(first, last, value, std::chars_format::fixed).ec;
    if (ec == std::errc::result_out_of_range) {
        const bool negative = number.front() == '-';
        const size_t int_start = negative ? 1 : 0;
        const size_t int_end = number.find('.');
        const std::string_view int_part =
            std::string_view(number).substr(int_start, int_end - int_start);
        const bool at_least_one = int_part.find_first_not_of('0') != std::string_view::npos;
        value = at_least_one ? HUGE_VAL : 0.0;
        return negative ? -value : value;
    }
    return value;
}

// Label, optional white space, number, optional white space, unit: the
// earliest place where the whole pattern fits. An occurrence of the label
// without a fitting number and unit is passed over.
std::optional<double> search_value(std::string_view text, std::string_view label,
                                   std::string_view unit) {
    std::string number;
    for (size_t at = text.find(label); at != std::string_view::npos;
         at = text.find(label, at + 1)) {
        size_t pos = skip_white_space(text, at + label.size());
        number.clear();
        if (pos < text.size() && text[pos] == '-') {
            number.push_back('-');
            ++pos;
        }
        const size_t int_start = number.size();
        pos = take_digits(text, pos, number);
        if (number.size() == int_start) continue;  // no digit: no number
        if (pos < text.size() && text[pos] == '.') {
            number.push_back('.');
            pos = take_digits(text, pos + 1, number);
        }
        pos = skip_white_space(text, pos);
        if (text.substr(pos, unit.size()) != unit) continue;
        return to_double(number);
    }
    return std::nullopt;
}

// ffmpeg echoes the input's name and every metadata tag before the meter
// speaks, so "Summary:" alone may be the file's own words. Only a line the
// meter itself logged counts: it begins with the filter's log prefix, and the
// last such line wins, since anything planted (a name may hold a line break)
// comes before the meter's closing summary. Returns the offset of "Summary:"
// on that line, or npos.
bool at_line_start(std::string_view text, size_t at) {
    return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

size_t find_meter_summary(std::string_view text, int meter) {
    // Searched from the end: the summary is at the very end of a text whose
    // megabytes of per-frame lines all carry the same prefix.
    size_t at = text.size();
    while (at > 0) {
        // The last prefix that starts before `at`.
        at = text.rfind(METER_PREFIX, at - 1);
        if (at == std::string_view::npos) return std::string_view::npos;
        if (!at_line_start(text, at)) continue;
        size_t line_end = text.find_first_of("\r\n", at);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(at, line_end - at);
        if (meter >= 0 && meter_of_line(line) != meter) continue;
        const size_t close = line.find(PREFIX_END, METER_PREFIX.size());
        if (close == std::string_view::npos) continue;
        const size_t mark = line.find(SUMMARY_MARK, close + PREFIX_END.size());
        if (mark != std::string_view::npos) return at + mark;
    }
    return std::string_view::npos;
}

Loudness read_values(std::string_view summary) {
    Loudness values;
    values.integrated_lufs = search_value(summary, "I:", "LUFS");
    values.true_peak = search_value(summary, "Peak:", "dBFS");
    values.lra = search_value(summary, "LRA:", "LU");
    return values;
}

}  // namespace

int meter_of_line(std::string_view line) {
    if (line.substr(0, METER_PREFIX.size()) != METER_PREFIX) return -1;
    // ffmpeg's instance name ends in the filter's place in its graph, a
    // decimal number, and a blank comes before the context's address.
    const size_t first = METER_PREFIX.size();
    size_t end = first;
    while (end < line.size() && end - first < 6 && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == first || end >= line.size() || line[end] != ' ') return -1;
    if (end - first > 1 && line[first] == '0') return -1;
    int meter = -1;
    std::from_chars(line.data() + first, line.data() + end, meter);
    return meter;
}

std::optional<Loudness> parse_summary(std::string_view diagnostic_utf8) {
    const size_t mark = find_meter_summary(diagnostic_utf8, -1);
    if (mark == std::string_view::npos) return std::nullopt;
    return read_values(diagnostic_utf8.substr(mark + SUMMARY_MARK.size()));
}

std::optional<std::string_view> meter_summary_text(std::string_view diagnostic_utf8, int meter) {
    if (meter < 0) return std::nullopt;
    const size_t mark = find_meter_summary(diagnostic_utf8, meter);
    if (mark == std::string_view::npos) return std::nullopt;
    // Up to the next line any meter logged: the next meter's summary.
    size_t end = mark;
    for (;;) {
        end = diagnostic_utf8.find(METER_PREFIX, end + 1);
        if (end == std::string_view::npos || at_line_start(diagnostic_utf8, end)) break;
    }
    const size_t from = mark + SUMMARY_MARK.size();
    return diagnostic_utf8.substr(
        from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

std::optional<Loudness> parse_summary(std::string_view diagnostic_utf8, int meter) {
    const std::optional<std::string_view> summary = meter_summary_text(diagnostic_utf8, meter);
    if (!summary) return std::nullopt;
    return read_values(*summary);
}

}  // namespace quellaro
