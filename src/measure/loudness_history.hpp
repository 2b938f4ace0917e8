// A file's loudness over time, kept in a bounded amount of memory whatever
// the file's length: the meter's per-frame momentary (M) and short-term (S)
// levels folded into time bins of equal width.
//
// The meter prints a line for every 100 ms of audio; a day-long recording
// gives 864,000 of them. The bins start one frame wide; whenever a frame
// falls beyond the last bin, neighbouring bins merge pairwise and the width
// doubles, so a file of any length keeps between half of and all BIN_COUNT
// bins, never more. Only the bins in use are held: a batch keeps a history
// per row, and most rows of a long batch of short files need a handful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellaro {

struct LoudnessBin {
    double start = 0;  // seconds
    double end = 0;
    // Each absent when no frame of the bin had a level above the meter's
    // floor (short-term loudness needs 3 s of audio before it means anything).
    std::optional<double> short_term_low;   // LUFS
    std::optional<double> short_term_high;  // LUFS
    std::optional<double> momentary_high;   // LUFS
    std::optional<double> true_peak_high;   // dBFS, the frame's highest channel
};

class LoudnessHistory {
  public:
    static constexpr size_t BIN_COUNT = 1024;
    // A frame's length; the first bins are this wide.
    static constexpr double FRAME_SECONDS = 0.1;
    // The meter's absolute gate. Levels below it are the meter's fill-ins
    // (-120.7 before the first 400 ms block or 3 s of audio, and in digital
    // silence), not measurements: they are left out.
    static constexpr double FLOOR_LUFS = -70.0;

    // One per-frame line of the meter ("[Parsed_ebur128_0 @ ...] t: 0.399979
    // TARGET:-23 LUFS M: -23.0 S:-120.7 ... FTPK: -23.0 -23.0 dBFS ..."), or
    // its first bytes as far as they go. A line without a readable time is
    // ignored.
    void add_meter_line(std::string_view line);

    // One frame whose levels are already read; NaN or a level below the
    // floor counts as absent. A time that falls counts as the latest one; a
    // time that is not finite drops the frame.
    void add_frame(double time, double momentary, double short_term, double true_peak);

    // Reads "LRA low:" and "LRA high:" from the meter's summary text. The
    // meter leaves both at 0.0 when no block passed its gates: absent then.
    void read_summary(std::string_view summary_text);

    // The decoded length, as ffmpeg's closing progress line gives it
    // ("time=00:00:06.39", to the hundredth, cut). The meter prints no line
    // for the samples after its latest whole frame, so its frames alone put
    // the end up to 0.1 s early; the length is believed when it lies within
    // the frame after the latest one, and left alone otherwise (another,
    // longer track of the file ends later).
    void set_decoded_length(double seconds);

    // The measurement has ended: lets go of room the bins grew into and no
    // longer need.
    void shrink_to_fit() { slots_.shrink_to_fit(); }

    // The bytes the history holds, itself and its bins.
    size_t memory_bytes() const { return sizeof(*this) + slots_.capacity() * sizeof(Slot); }

    size_t bin_count() const { return slots_.size(); }
    LoudnessBin bin(size_t index) const;
    double bin_seconds() const { return width_; }
    // The decoded length rounded to 0.1 s (a half upwards, from the
    // hundredths ffmpeg gives) when set_decoded_length() took one;
    // otherwise the time of the latest frame (its end, less one sample).
    double duration() const { return length_ ? *length_ : last_time_; }
    size_t frames() const { return frames_; }

    std::optional<double> max_momentary() const;
    std::optional<double> max_short_term() const;
    std::optional<double> lra_low() const { return lra_low_; }
    std::optional<double> lra_high() const { return lra_high_; }

    // The whole history as bytes, to keep on disk and read back the same on
    // any machine (little-endian, led by a mark of the layout's version).
    std::string to_bytes() const;
    // Nothing when the bytes are no history of this layout (cut short,
    // damaged, or written by another version).
    static std::optional<LoudnessHistory> from_bytes(std::string_view bytes);

  private:
    // Levels are printed with one decimal; tenths of a decibel in 16 bits
    // hold them exactly in a quarter of the room of doubles. The meter
    // prints "-0.0" for a level just below zero: that keeps a code of its
    // own, which orders just below 0.0, so the sign comes back out as it
    // went in.
    using Tenths = std::int16_t;
    static constexpr Tenths NONE = INT16_MIN;
    static constexpr Tenths NEGATIVE_ZERO = INT16_MIN + 1;
    struct Slot {
        Tenths s_low = NONE;
        Tenths s_high = NONE;
        Tenths m_high = NONE;
        Tenths tp_high = NONE;
    };
    static Tenths to_tenths(double level);
    static std::optional<double> from_tenths(Tenths t);
    static bool below(Tenths a, Tenths b);  // both levels, not NONE
    static void raise(Tenths& kept, Tenths value);
    static void lower(Tenths& kept, Tenths value);
    void halve();

    // Grows a bin at a time as frames come, never beyond BIN_COUNT.
    std::vector<Slot> slots_;
    double width_ = FRAME_SECONDS;
    double last_time_ = 0;
    std::optional<double> length_;
    size_t frames_ = 0;
    Tenths max_m_ = NONE;
    Tenths max_s_ = NONE;
    std::optional<double> lra_low_;
    std::optional<double> lra_high_;
};

}  // namespace quellaro
