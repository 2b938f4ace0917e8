#include "engine/loudness_graph.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text_join.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

namespace {

std::string fixed(double value, int decimals) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

std::string whole_number(long value, bool two_digits = false) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return {};
    return join_text({two_digits && value >= 0 && value < 10 ? "0" : "",
                      std::string_view(buffer, static_cast<size_t>(end - buffer))});
}

// "m:ss" or "h:mm:ss" of whole seconds, with `tenths` appended when given.
std::string clock(double seconds, bool hours, bool with_tenths) {
    const long tenths_total = std::lround(std::max(0.0, seconds) * 10.0);
    const long whole = with_tenths ? tenths_total / 10 : std::lround(std::max(0.0, seconds));
    const std::string minutes =
        hours ? join_text({whole_number(whole / 3600), ":", whole_number(whole / 60 % 60, true)})
              : whole_number(whole / 60);
    return join_text({minutes, ":", whole_number(whole % 60, true), with_tenths ? "." : "",
                      with_tenths ? whole_number(tenths_total % 10) : std::string()});
}

void widen(LevelScale& scale, const std::optional<double>& level) {
    if (!level) return;
    scale.bottom = std::min(scale.bottom, std::floor(*level / 10.0) * 10.0);
    scale.top = std::max(scale.top, std::ceil(*level / 10.0) * 10.0);
}

}  // namespace

LevelScale level_scale(const LoudnessHistory& history, std::optional<double> integrated) {
    LevelScale scale;
    widen(scale, integrated);
    widen(scale, history.max_momentary());
    widen(scale, history.max_short_term());
    widen(scale, history.lra_low());
    widen(scale, history.lra_high());
    for (size_t i = 0; i < history.bin_count(); ++i) {
        const LoudnessBin bin = history.bin(i);
        widen(scale, bin.short_term_low);
        widen(scale, bin.momentary_high);
    }
    return scale;
}

std::vector<Tick> time_ticks(double duration, int max_ticks) {
    static constexpr double STEPS[] = {0.1,  0.2,  0.5,  1,     2,     5,     10,
                                       15,   30,   60,   120,   300,   600,   900,
                                       1800, 3600, 7200, 10800, 21600, 43200, 86400};
    std::vector<Tick> ticks;
    if (!(duration > 0) || max_ticks < 1) return ticks;
    double step = STEPS[std::size(STEPS) - 1];
    for (const double candidate : STEPS) {
        if (duration / candidate <= max_ticks) {
            step = candidate;
            break;
        }
    }
    while (duration / step > max_ticks) step *= 2;
    const long count = static_cast<long>(std::floor(duration / step + 1e-9));
    for (long i = 0; i <= count; ++i) {
        const double t = static_cast<double>(i) * step;
        std::string label;
        if (duration < 60)
            label = fixed(t, step < 1 ? 1 : 0) + " s";
        else
            label = clock(t, duration >= 3600, false);
        ticks.push_back({t, std::move(label)});
    }
    return ticks;
}

std::string cursor_time_label(double seconds, double duration) {
    if (duration < 60) return fixed(seconds, 1) + " s";
    return clock(seconds, duration >= 3600, true);
}

std::vector<Tick> level_ticks(const LevelScale& scale) {
    std::vector<Tick> ticks;
    for (double level = scale.top; level >= scale.bottom - 1e-9; level -= 10)
        ticks.push_back({level, fixed(level, 0)});
    return ticks;
}

double PlotArea::x_of(double seconds) const {
    const double span = duration > 0 ? duration : 1;
    return left + (right - left) * std::clamp(seconds / span, 0.0, 1.0);
}

double PlotArea::y_of(double lufs) const {
    const double span = scale.top - scale.bottom;
    const double at = span > 0 ? (scale.top - lufs) / span : 0;
    return top + (bottom - top) * std::clamp(at, 0.0, 1.0);
}

double PlotArea::seconds_at(double x) const {
    if (!(right > left)) return 0;
    return std::clamp((x - left) / (right - left), 0.0, 1.0) * duration;
}

double PlotArea::level_at(double y) const {
    if (!(bottom > top)) return scale.top;
    const double at = std::clamp((y - top) / (bottom - top), 0.0, 1.0);
    return scale.top - at * (scale.top - scale.bottom);
}

PlotLines plot_lines(const LoudnessHistory& history, const PlotArea& plot) {
    PlotLines lines;
    std::vector<double> momentary, upper, lower;
    auto end_momentary = [&] {
        if (momentary.size() >= 4) lines.momentary.push_back(std::move(momentary));
        momentary.clear();
    };
    auto end_band = [&] {
        if (upper.size() >= 4) {
            for (size_t i = lower.size(); i >= 2; i -= 2) {
                upper.push_back(lower[i - 2]);
                upper.push_back(lower[i - 1]);
            }
            lines.band.push_back(std::move(upper));
        }
        upper.clear();
        lower.clear();
    };
    const size_t count = history.bin_count();
    for (size_t i = 0; i < count; ++i) {
        const LoudnessBin bin = history.bin(i);
        const double x0 = plot.x_of(bin.start), x1 = plot.x_of(std::min(bin.end, plot.duration));
        if (bin.momentary_high) {
            const double y = plot.y_of(*bin.momentary_high);
            momentary.insert(momentary.end(), {x0, y, x1, y});
        } else {
            end_momentary();
        }
        if (bin.short_term_low && bin.short_term_high) {
            const double high = plot.y_of(*bin.short_term_high);
            const double low = plot.y_of(*bin.short_term_low);
            upper.insert(upper.end(), {x0, high, x1, high});
            lower.insert(lower.end(), {x0, low, x1, low});
        } else {
            end_band();
        }
    }
    end_momentary();
    end_band();
    return lines;
}

std::optional<size_t> bin_at(const LoudnessHistory& history, double seconds) {
    if (history.bin_count() == 0) return std::nullopt;
    const double width = history.bin_seconds();
    const double index = std::floor(std::max(0.0, seconds) / width);
    return std::min(static_cast<size_t>(index), history.bin_count() - 1);
}

std::string cursor_text(const LoudnessHistory& history, double seconds) {
    std::string text = cursor_time_label(seconds, history.duration());
    const std::optional<size_t> index = bin_at(history, seconds);
    if (!index) return text;
    const LoudnessBin bin = history.bin(*index);
    text += "  S ";
    if (bin.short_term_low && bin.short_term_high) {
        text += one_decimal(*bin.short_term_low);
        if (*bin.short_term_high != *bin.short_term_low)
            text += " to " + one_decimal(*bin.short_term_high);
    } else {
        text += "-";
    }
    text += "  M ";
    text += bin.momentary_high ? one_decimal(*bin.momentary_high) : std::string("-");
    text += " LUFS";
    return text;
}

}  // namespace quellaro
