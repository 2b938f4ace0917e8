// The summary search on any diagnostic text, and its number conversion
// against the C library's on a well-formed summary.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "measure/measurement.hpp"
#include "measure/tracks.hpp"

using namespace quellaro;
using quellaro::fuzz::check;

namespace {

void check_value(const std::optional<double>& v, std::string_view input) {
    if (v) check(!std::isnan(*v), "NaN value", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Loudness any = parse_summary(input).value_or(Loudness{});
    check_value(any.integrated_lufs, input);
    check_value(any.true_peak, input);
    check_value(any.lra, input);

    // Several meters: each one's summary, never beyond the text, and the
    // values of the one named there.
    for (int meter = 0; meter < 3; ++meter) {
        const Loudness one = parse_summary(input, meter).value_or(Loudness{});
        check_value(one.integrated_lufs, input);
        check_value(one.true_peak, input);
        if (const std::optional<std::string_view> text = meter_summary_text(input, meter))
            check(text->data() >= input.data() &&
                      text->data() + text->size() <= input.data() + input.size(),
                  "summary text outside the input", input);
    }
    // The probe's listing on the same bytes: any count, nothing planted.
    if (const std::optional<std::vector<AudioTrack>> tracks = read_probe(input)) {
        for (const AudioTrack& t : *tracks) {
            check(t.language.empty() || t.language.size() == 3, "odd language", input);
            check(track_label(1, tracks->size(), t.layout, t.language).find('\n') ==
                      std::string::npos,
                  "line break in a label", input);
        }
    }

    // The input's digits (and at most one point) as a number in a summary
    // shaped like ffmpeg's.
    std::string number;
    bool point = false;
    for (char c : input) {
        if (c >= '0' && c <= '9')
            number += c;
        else if (c == '.' && !point && !number.empty())
            number += c, point = true;
    }
    if (number.empty()) return 0;
    if (!input.empty() && (static_cast<unsigned char>(input[0]) & 1)) number.insert(0, "-");
    const std::string text =
        "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n"
        "    I:         " +
        number +
        " LUFS\n    Threshold: -28.5 LUFS\n\n"
        "  Loudness range:\n    LRA:         6.5 LU\n\n"
        "  True peak:\n    Peak:       -1.5 dBFS\n";
    const Loudness values = parse_summary(text).value_or(Loudness{});
    check(values.integrated_lufs.has_value(), "number not found", input);
    const double expected = std::strtod(number.c_str(), nullptr);
    const double got = *values.integrated_lufs;
    // Below the normal range a zero of the right sign is as good as the
    // subnormal the C library gives.
    const bool tiny = std::fpclassify(expected) == FP_SUBNORMAL && got == 0.0;
    check(got == expected || tiny, "number differs from strtod", input);
    check(std::signbit(got) == std::signbit(expected), "sign differs from strtod", input);
    return 0;
}
