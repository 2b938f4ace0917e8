// The summary search and the listing of audio tracks on any diagnostic
// text, and the summary's number conversion against the C library's on a
// well-formed summary.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "measure/diagnostic_follower.hpp"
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
    // The listing on the same bytes, under a header the bytes may hold: any
    // count, nothing planted, and the same whether fed whole or in pieces.
    const std::string name = "quellaro-0";
    const std::optional<std::vector<AudioTrack>> tracks = read_listing(input, 1, name);
    if (tracks) {
        for (const AudioTrack& t : *tracks) {
            check(t.language.empty() || t.language.size() == 3, "odd language", input);
            check(track_label(1, tracks->size(), t.layout, t.language).find('\n') ==
                      std::string::npos,
                  "line break in a label", input);
        }
    }
    DiagnosticFollower follower;
    follower.watch_listing(1, name);
    for (size_t at = 0; at < input.size(); at += 7) follower.feed(input.substr(at, 7));
    follower.finish();
    const auto& pieces = follower.listing();
    check(pieces.has_value() == tracks.has_value(), "listing differs in pieces", input);
    if (pieces && tracks) {
        check(pieces->size() == tracks->size(), "listing differs in pieces", input);
        for (size_t k = 0; k < pieces->size() && k < tracks->size(); ++k)
            check((*pieces)[k].language == (*tracks)[k].language &&
                      (*pieces)[k].layout == (*tracks)[k].layout &&
                      (*pieces)[k].rate == (*tracks)[k].rate &&
                      (*pieces)[k].input_stream == (*tracks)[k].input_stream,
                  "listing differs in pieces", input);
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
