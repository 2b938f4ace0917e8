// A custom target read from any text (a settings file is any text): either a
// target whose limits make sense and lie within what a meter shows, which
// its own text reads back to, or an error that names a field; never a crash.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/targets.hpp"
#include "fuzz_support.hpp"

using namespace quellaro;
using quellaro::fuzz::check;

namespace {

bool near(double a, double b) {
    return std::fabs(a - b) <= 1e-6 * std::fmax(1.0, std::fabs(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const ParsedTarget parsed = parse_custom_target(input);
    check(parsed.target.has_value() == parsed.error.empty(), "exactly one of target and error",
          input);
    if (!parsed.target) return 0;
    const Target& t = *parsed.target;
    check(std::isfinite(t.integrated_low) && std::isfinite(t.integrated_high) &&
              t.integrated_low <= t.integrated_high,
          "an integrated range from low to high", input);
    // A centre on an end of the levels' range, with the widest tolerance.
    check(t.integrated_low >= -120.0 && t.integrated_high <= 30.0,
          "an integrated range within what a meter shows", input);
    check(t.true_peak_max >= -100.0 && t.true_peak_max <= 3.0, "a true peak limit from -100 to +3",
          input);
    check(!t.lra_max || (*t.lra_max >= 0.0 && *t.lra_max <= 50.0),
          "a loudness range limit from 0 to 50", input);
    for (const std::optional<double>& level : {t.short_term_max, t.momentary_max})
        check(!level || (*level >= -100.0 && *level <= 10.0), "a level limit from -100 to +10",
              input);

    const ParsedTarget again = parse_custom_target(custom_target_text(t));
    check(again.target.has_value(), "its own text reads back", input);
    const Target& u = *again.target;
    check(near(t.integrated_low, u.integrated_low) && near(t.integrated_high, u.integrated_high) &&
              near(t.true_peak_max, u.true_peak_max),
          "the same limits read back", input);
    check(t.lra_max.has_value() == u.lra_max.has_value() &&
              t.short_term_max.has_value() == u.short_term_max.has_value() &&
              t.momentary_max.has_value() == u.momentary_max.has_value(),
          "the same rules read back", input);

    ResultRecord record("a.wav", "/a.wav", t.integrated_low, t.true_peak_max, t.lra_max,
                        std::nullopt);
    record.max_short_term = t.short_term_max;
    record.max_momentary = t.momentary_max;
    const std::optional<Verdict> verdict = judge(t, record);
    check(verdict && verdict->pass, "a record on every limit passes", input);
    return 0;
}
