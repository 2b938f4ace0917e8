// Follows ffmpeg's standard error while it streams, keeping only what a
// measurement reads: how far the meter has come, and the summary's text.
//
// A long file's diagnostics are almost all per-frame meter lines (ten per
// second of audio, 170 MB for a day); none of them is kept once it has been
// read, so memory stays flat however long the file. The input's header and
// tags, which ffmpeg prints first and which may run to megabytes, are read
// line by line the same way: of each line only its first bytes are looked at.
//
// It is the one reader of ffmpeg's stream lines: the output streams a meter
// ran at, and the listing of the file's audio tracks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/tracks.hpp"

namespace quellaro {

class LoudnessHistory;

class DiagnosticFollower {
  public:
    // The next piece of the stream; pieces may split it anywhere.
    void feed(std::string_view piece);
    // The stream has ended: a last line without a line break counts too.
    void finish();

    // From the start of the latest line that begins with the meter's log
    // prefix and holds "Summary:" to the end of what has been fed; empty
    // while no such line has come. Whatever came before that line is gone,
    // and so is the whole text once a per-frame meter line follows it: a
    // meter speaks its summary after its last frame (ffmpeg 5.1 also prints
    // an empty one for each meter as it tries the graph out, before any
    // frame), so the frames of a long file are never kept.
    std::string_view summary_text() const { return tail_; }

    // With several meters, each named by its place in the graph
    // ("[Parsed_ebur128_N @ ...]"): the latest summary of meter N, from its
    // line to the line of the next summary (or the end); empty when none has
    // come since the last per-frame line.
    std::string_view summary_text(int meter) const;

    // How far the meter has come through the input, 0..1, never falling:
    // the time of the latest per-frame line over the input's duration. An
    // unknown duration gives 0.
    double fraction() const { return fraction_; }

    // The time of ffmpeg's latest progress line ("size=N/A time=00:00:06.39
    // bitrate=..."), in seconds, read only once a per-frame meter line has
    // come (the name and tags of the input print before); 0 while none. The
    // closing one is the decoded length of the longest output stream.
    double end_time() const { return end_time_; }

    // Whether the meter took in at least one whole 400 ms gating block. It
    // logs a line each time another rate/10 samples (integer division) are
    // in, and a block is rate*4/10 samples: at 48 kHz the fourth line closes
    // the first block, at 11025 Hz four lines hold 4,408 samples, two short
    // of one, and only the fifth does. The lines are counted rather than
    // their times read: the times are the last sample's, rounded, and a
    // stream that starts late shifts every one of them. The rate is the one
    // ffmpeg names for the output stream, which is what the meter ran at (it
    // passes its input through unchanged); when no such line came, four
    // lines count as a block, as at every rate that is a multiple of ten.
    bool measured_a_block() const;
    // The same for meter N alone, at the rate of output stream N (each
    // meter's output is mapped to the output stream of its number), counting
    // only the frames the meter of its latest summary printed (the address
    // of the filter's context, which ffmpeg prints on each line, tells them
    // from lines planted before it).
    bool measured_a_block(int meter) const;

    // The sample rate of the output stream, in Hz; 0 while none was read.
    long sample_rate() const { return rate_; }

    // What ffmpeg names for output stream N under the latest output header:
    // its sample rate (0 while unknown) and its channel layout as printed
    // ("stereo", "5.1(side)", "4 channels"; empty while unknown).
    long sample_rate(int stream) const;
    std::string_view channel_layout(int stream) const;

    // Hands each per-frame meter line to `history` (which must outlive the
    // follower) as it comes; null for none.
    void keep_history(LoudnessHistory* history) { history_ = history; }
    // Hands the per-frame lines of meter N alone to `history`, which starts
    // afresh when a line of another address comes (see measured_a_block).
    void keep_history(int meter, LoudnessHistory* history);

    // The most meters told apart; lines of a higher number count for the
    // whole (fraction(), measured_a_block()) and no meter of its own.
    static constexpr int MAX_METERS = 1024;

    // Reads besides what ffmpeg lists of the streams it copies into output
    // `output`, whose name `name` the caller made up for this run alone:
    // ffmpeg prints the input's tags first, a tag's key as it is, line breaks
    // and all, so any line may be planted there, but no tag, title or file
    // name can know the header "Output #N, null, to '<name>':". After that
    // header every line is ffmpeg's own once the run copies no tags
    // (`-map_metadata -1`): the output's streams, then the stream mapping,
    // which tells the input stream each came from. The language of a track
    // is read from the input section before the header, and only when
    // exactly one line there names its stream. Call before the first feed.
    void watch_listing(int output, std::string name);
    // The audio streams of that listing, in the output's order (the input's
    // order of its audio streams), once the listing is whole: its header
    // came and its stream mapping ended (or the stream did). Nothing before
    // that, or when its header never came. Empty: the output holds no audio.
    const std::optional<std::vector<AudioTrack>>& listing() const { return listing_; }
    // The most streams a listing reads.
    static constexpr int MAX_STREAMS = 100'000;

  private:
    enum class Kind { undecided, meter, other };

    void take(std::string_view bytes);
    void decide_kind();
    void end_line(char line_break);
    void become_summary_start(int meter);
    void read_progress();
    void read_output_stream(std::string_view head);
    void read_listing(std::string_view head);
    void end_listing();
    void forget_summaries();

    // The current line: its first bytes (enough to tell its kind and read a
    // duration or a frame time), and for a meter line outside the kept text
    // the whole line, since it may turn out to be the summary's first.
    std::string head_;
    std::string meter_line_;
    Kind kind_ = Kind::undecided;
    bool holds_summary_ = false;
    bool line_open_ = false;  // bytes have come since the last line break
    size_t searched_ = 0;     // bytes of the line already searched for the mark
    size_t line_start_ = 0;   // where the current line starts in tail_

    std::string tail_;
    bool keeping_ = false;  // tail_ holds a summary line and all after it
    int tail_meter_ = -1;   // the meter whose summary line starts tail_
    // For each meter, its latest summary when a later one took tail_ over.
    std::vector<std::string> meter_tails_;

    static constexpr long FRAMES_PER_BLOCK = 4;

    double duration_ = 0;        // seconds; 0 while unknown
    long frames_ = 0;            // per-frame meter lines so far
    long rate_ = 0;              // Hz, of the latest output section's stream; 0 while unknown
    bool in_output_ = false;     // inside the latest output header's section
    bool first_stream_ = false;  // its first stream line is still to come
    double fraction_ = 0;
    double end_time_ = 0;
    LoudnessHistory* history_ = nullptr;

    struct Meter {
        long frames = 0;  // of the latest run of lines with one address
        LoudnessHistory* history = nullptr;
        std::string address;
    };
    std::vector<Meter> meters_;
    Meter* meter(int number, bool grow);
    struct OutputStream {
        long rate = 0;
        std::string layout;
        std::string codec;
    };
    struct StreamLine {
        int number = -1;
        bool deeper = false;  // indented as ffmpeg 4 does
        bool audio = false;
        std::optional<OutputStream> format;  // of an audio stream whose rate is well-formed
    };
    static std::optional<StreamLine> read_stream_line(std::string_view head,
                                                      std::string_view start);
    std::vector<OutputStream> streams_;  // under the latest output header

    // Where the listing's reading stands: not asked for; in the input section
    // (before its header); in its output's section; between the section and
    // the stream mapping; in the mapping; whole.
    enum class Listing { off, input, section, between, mapping, done };
    Listing listing_state_ = Listing::off;
    std::string listing_header_;
    std::string listing_stream_;   // "Stream #N:" of the listed output
    std::string listing_maps_to_;  // " -> #N:" of its mapping lines
    int listing_streams_ = 0;      // stream lines of its section so far, of any kind
    std::vector<AudioTrack> listed_;
    std::vector<int> listed_outputs_;  // each listed track's output stream
    // Of the input section, per input stream: how many lines named it (two
    // meaning more than one) and the language the latest one gave, "" for
    // none. A few bytes each, however many streams the lines name.
    struct InputStreamLine {
        std::uint8_t lines = 0;
        char language[3] = {};
    };
    std::vector<InputStreamLine> input_lines_;
    std::optional<std::vector<AudioTrack>> listing_;
};

}  // namespace quellaro
