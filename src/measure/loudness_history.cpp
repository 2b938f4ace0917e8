#include "measure/loudness_history.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

namespace quellaro {

namespace {

size_t skip_blanks(std::string_view text, size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    return pos;
}

// The number at `pos` (after blanks), and where it ends; NaN when there is
// none. "-inf" reads as minus infinity.
double read_number(std::string_view text, size_t& pos) {
    pos = skip_blanks(text, pos);
    double value = 0;
    const char* first = text.data() + pos;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec != std::errc() || end == first) return std::nan("");
    pos = static_cast<size_t>(end - text.data());
    return value;
}

// The number after the first `label` at or after `from`; NaN when either is
// missing.
double number_after(std::string_view text, std::string_view label, size_t from) {
    const size_t at = text.find(label, from);
    if (at == std::string_view::npos) return std::nan("");
    size_t pos = at + label.size();
    return read_number(text, pos);
}

}  // namespace

namespace {

// A level in tenths, its sign kept where it rounds to zero.
std::int16_t tenths_of(double level, std::int16_t lowest, std::int16_t negative_zero) {
    const double tenths = std::round(level * 10.0);
    if (tenths == 0.0 && std::signbit(tenths)) return negative_zero;
    return static_cast<std::int16_t>(std::clamp(tenths, double(lowest), double(INT16_MAX)));
}

}  // namespace

LoudnessHistory::Tenths LoudnessHistory::to_tenths(double level) {
    if (std::isnan(level) || level < FLOOR_LUFS) return NONE;
    return tenths_of(level, NEGATIVE_ZERO + 1, NEGATIVE_ZERO);
}

std::optional<double> LoudnessHistory::from_tenths(Tenths t) {
    if (t == NONE) return std::nullopt;
    if (t == NEGATIVE_ZERO) return -0.0;
    return static_cast<double>(t) / 10.0;
}

bool LoudnessHistory::below(Tenths a, Tenths b) {
    // Twice the tenths, and -1 for "-0.0": between -0.1 and 0.0.
    const auto rank = [](Tenths t) { return t == NEGATIVE_ZERO ? -1 : 2 * int{t}; };
    return rank(a) < rank(b);
}

void LoudnessHistory::raise(Tenths& kept, Tenths value) {
    if (value != NONE && (kept == NONE || below(kept, value))) kept = value;
}

void LoudnessHistory::lower(Tenths& kept, Tenths value) {
    if (value != NONE && (kept == NONE || below(value, kept))) kept = value;
}

void LoudnessHistory::add_meter_line(std::string_view line) {
    const size_t prefix_end = line.find("] ");
    if (prefix_end == std::string_view::npos) return;
    const size_t t_at = line.find("t:", prefix_end);
    if (t_at == std::string_view::npos) return;
    size_t pos = t_at + 2;
    const double time = read_number(line, pos);
    if (std::isnan(time)) return;
    const double momentary = number_after(line, " M:", pos);
    const double short_term = number_after(line, " S:", pos);
    // The frame's true peak per channel, up to the unit.
    double peak = std::nan("");
    if (size_t at = line.find("FTPK:", pos); at != std::string_view::npos) {
        at += 5;
        for (;;) {
            const double channel = read_number(line, at);
            if (std::isnan(channel)) break;
            if (std::isnan(peak) || channel > peak) peak = channel;
        }
    }
    add_frame(time, momentary, short_term, peak);
}

void LoudnessHistory::add_frame(double time, double momentary, double short_term,
                                double true_peak) {
    // A time that is no number at all says nothing of where the frame lies.
    if (!std::isfinite(time)) return;
    time = std::max(time, 0.0);
    time = std::max(time, last_time_);
    last_time_ = time;
    ++frames_;
    // The time printed is the frame's end, less a sample, rounded to six
    // digits ("t: 10.1" for 10.09998): exactly on a bin's edge. The middle
    // of the frame lies well inside its bin.
    const double middle = std::max(0.0, time - FRAME_SECONDS / 2);
    while (middle / width_ >= static_cast<double>(BIN_COUNT)) halve();
    const size_t index = std::min(static_cast<size_t>(middle / width_), BIN_COUNT - 1);
    if (index >= slots_.size()) slots_.resize(index + 1);
    Slot& slot = slots_[index];
    const Tenths m = to_tenths(momentary);
    const Tenths s = to_tenths(short_term);
    raise(slot.m_high, m);
    raise(slot.s_high, s);
    lower(slot.s_low, s);
    // A true peak has no floor: -inf (digital silence) alone is absent.
    if (!std::isnan(true_peak) && std::isfinite(true_peak))
        raise(slot.tp_high, tenths_of(true_peak, NEGATIVE_ZERO + 1, NEGATIVE_ZERO));
    raise(max_m_, m);
    raise(max_s_, s);
}

void LoudnessHistory::set_decoded_length(double seconds) {
    // The printed time is cut to the hundredth, and the latest frame's is
    // its end less a sample: a hundredth of slack on either side.
    constexpr double SLACK = 0.01;
    if (frames_ == 0 || !std::isfinite(seconds) || seconds < last_time_ - SLACK ||
        seconds > last_time_ + FRAME_SECONDS + SLACK)
        return;
    // Whole hundredths, then tenths with a half going up: 6.35 reads 6.4,
    // which the double nearest 6.35 (a hair below it) would not.
    const double hundredths = std::round(seconds * 100.0);
    length_ = std::floor((hundredths + 5.0) / 10.0) / 10.0;
}

void LoudnessHistory::halve() {
    const size_t used = slots_.size();
    const size_t kept = (used + 1) / 2;
    for (size_t i = 0; i < kept; ++i) {
        Slot merged = slots_[2 * i];
        if (2 * i + 1 < used) {
            const Slot& b = slots_[2 * i + 1];
            raise(merged.s_high, b.s_high);
            raise(merged.m_high, b.m_high);
            raise(merged.tp_high, b.tp_high);
            lower(merged.s_low, b.s_low);
        }
        slots_[i] = merged;
    }
    // The room stays: the bins grow back into it as the file goes on.
    slots_.resize(kept);
    width_ *= 2;
}

void LoudnessHistory::read_summary(std::string_view summary_text) {
    const double low = number_after(summary_text, "LRA low:", 0);
    const double high = number_after(summary_text, "LRA high:", 0);
    if (std::isnan(low) || std::isnan(high) || (low == 0.0 && high == 0.0)) {
        lra_low_.reset();
        lra_high_.reset();
        return;
    }
    lra_low_ = low;
    lra_high_ = high;
}

LoudnessBin LoudnessHistory::bin(size_t index) const {
    LoudnessBin b;
    if (index >= slots_.size()) return b;
    b.start = static_cast<double>(index) * width_;
    b.end = index + 1 == slots_.size() ? std::max(b.start, last_time_)
                                       : static_cast<double>(index + 1) * width_;
    const Slot& slot = slots_[index];
    b.short_term_low = from_tenths(slot.s_low);
    b.short_term_high = from_tenths(slot.s_high);
    b.momentary_high = from_tenths(slot.m_high);
    b.true_peak_high = from_tenths(slot.tp_high);
    return b;
}

std::optional<double> LoudnessHistory::max_momentary() const {
    return from_tenths(max_m_);
}

std::optional<double> LoudnessHistory::max_short_term() const {
    return from_tenths(max_s_);
}

namespace {

constexpr std::string_view HISTORY_MARK = "QLH1";

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_i16(std::string& out, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
}

// Reads from the front of `bytes`, false once they run out.
struct Reader {
    std::string_view bytes;
    bool u64(std::uint64_t& v) {
        if (bytes.size() < 8) return false;
        v = 0;
        for (size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
        bytes.remove_prefix(8);
        return true;
    }
    bool i16(std::int16_t& v) {
        if (bytes.size() < 2) return false;
        const auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                                  (static_cast<unsigned char>(bytes[1]) << 8));
        v = static_cast<std::int16_t>(u);
        bytes.remove_prefix(2);
        return true;
    }
    bool f64(double& v) {
        std::uint64_t bits = 0;
        if (!u64(bits)) return false;
        v = std::bit_cast<double>(bits);
        return true;
    }
};

}  // namespace

std::string LoudnessHistory::to_bytes() const {
    std::string out(HISTORY_MARK);
    put_u64(out, slots_.size());
    put_u64(out, std::bit_cast<std::uint64_t>(width_));
    put_u64(out, std::bit_cast<std::uint64_t>(last_time_));
    put_u64(out, frames_);
    put_i16(out, max_m_);
    put_i16(out, max_s_);
    // An absent bound is NaN: the meter never prints one.
    put_u64(out, std::bit_cast<std::uint64_t>(lra_low_.value_or(std::nan(""))));
    put_u64(out, std::bit_cast<std::uint64_t>(lra_high_.value_or(std::nan(""))));
    for (const Slot& slot : slots_) {
        put_i16(out, slot.s_low);
        put_i16(out, slot.s_high);
        put_i16(out, slot.m_high);
        put_i16(out, slot.tp_high);
    }
    return out;
}

std::optional<LoudnessHistory> LoudnessHistory::from_bytes(std::string_view bytes) {
    if (bytes.substr(0, HISTORY_MARK.size()) != HISTORY_MARK) return std::nullopt;
    Reader in{bytes.substr(HISTORY_MARK.size())};
    LoudnessHistory h;
    std::uint64_t count = 0, frames = 0;
    double low = 0, high = 0;
    if (!in.u64(count) || !in.f64(h.width_) || !in.f64(h.last_time_) || !in.u64(frames) ||
        !in.i16(h.max_m_) || !in.i16(h.max_s_) || !in.f64(low) || !in.f64(high))
        return std::nullopt;
    if (count > BIN_COUNT || in.bytes.size() != count * 4 * sizeof(Tenths) ||
        !std::isfinite(h.width_) || !(h.width_ > 0) || !std::isfinite(h.last_time_))
        return std::nullopt;
    h.frames_ = frames;
    if (!std::isnan(low)) h.lra_low_ = low;
    if (!std::isnan(high)) h.lra_high_ = high;
    h.slots_.resize(count);
    for (Slot& slot : h.slots_)
        if (!in.i16(slot.s_low) || !in.i16(slot.s_high) || !in.i16(slot.m_high) ||
            !in.i16(slot.tp_high))
            return std::nullopt;
    return h;
}

}  // namespace quellaro
