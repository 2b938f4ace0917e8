#include "measure/diagnostic_follower.hpp"

#include <algorithm>
#include <charconv>

#include "measure/loudness_history.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

namespace {

// The meter's own log prefix ("[Parsed_ebur128_0 @ 0x...] "): its summary
// line and its per-frame lines begin with it.
constexpr std::string_view METER_PREFIX = "[Parsed_ebur128_";
constexpr std::string_view SUMMARY_MARK = "Summary:";
constexpr std::string_view FRAME_TIME = "] t:";
constexpr std::string_view DURATION = "Duration:";
// ffmpeg's progress line ("size=N/A time=00:00:06.39 bitrate=N/A speed=77x"),
// which a line break or a carriage return ends.
constexpr std::string_view PROGRESS_START = "size=";
constexpr std::string_view PROGRESS_TIME = " time=";
// ffmpeg's header of the output it writes ("Output #0, null, to 'pipe:':")
// and the stream lines under it ("  Stream #0:0: Audio: pcm_s16le, 11025 Hz,
// mono, s16, 176 kb/s").
constexpr std::string_view OUTPUT_HEADER = "Output #0, ";
constexpr std::string_view AUDIO = ": Audio: ";
constexpr std::string_view HERTZ = " Hz";
constexpr std::string_view INPUT_STREAM = "Stream #0:";
constexpr std::string_view MAPPING = "Stream mapping:";
// Well above any rate a decoder gives, and small enough that a block's
// samples fit a 32-bit long.
constexpr long MAX_RATE = 100'000'000;
// A line's first bytes, enough for the prefix and a pointer of any width
// before the frame time, or the indent before "Duration:", and for a meter
// line's levels up to the frame's true peak of eight channels.
constexpr size_t HEAD_MAX = 384;
// Far longer than any line the meter prints; a line that begins as the
// meter's and runs on beyond it was planted (a tag's key printed on one
// line with its value), and is let go rather than held.
constexpr size_t METER_LINE_MAX = 64 * 1024;

// "0x55a2e4812b80" of "[Parsed_ebur128_0 @ 0x55a2e4812b80] ...": where
// ffmpeg keeps the filter's context.
std::string_view address_of(std::string_view line) {
    if (line.substr(0, METER_PREFIX.size()) != METER_PREFIX) return {};
    const size_t at = line.find(" @ ");
    const size_t close = line.find(']');
    if (at == std::string_view::npos || close == std::string_view::npos || close < at) return {};
    return line.substr(at + 3, close - at - 3);
}

bool is_line_break(char c) {
    // ffmpeg ends its progress line with a carriage return and starts the
    // next meter line right after it.
    return c == '\n' || c == '\r';
}

size_t skip_blanks(std::string_view text, size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    return pos;
}

// A non-negative decimal number at `pos`, or a negative value when there is
// none.
double read_number(std::string_view text, size_t pos) {
    double value = -1;
    const char* first = text.data() + pos;
    const auto [end, ec] =
        std::from_chars(first, text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end == first) return -1;
    return value;
}

// "HH:MM:SS.xx" as seconds; 0 for anything else, "N/A" included.
double read_clock(std::string_view text) {
    double parts[3];
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != ':') return 0;
            ++pos;
        }
        const size_t end = text.find_first_not_of("0123456789.", pos);
        const std::string_view part = text.substr(pos, end - pos);
        if (part.empty()) return 0;
        double value = 0;
        const auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), value,
                                                std::chars_format::fixed);
        if (ec != std::errc() || stop != part.data() + part.size()) return 0;
        parts[i] = value;
        pos = end == std::string_view::npos ? text.size() : end;
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A stream's number at `pos`: decimal, without a sign or a leading zero (but
// "0"), at most `max`; `pos` moves past it. -1 when there is none.
int read_index(std::string_view text, size_t& pos, int max) {
    size_t end = pos;
    while (end < text.size() && end - pos < 7 && is_digit(text[end])) ++end;
    if (end == pos || (end - pos > 1 && text[pos] == '0')) return -1;
    int value = -1;
    if (std::from_chars(text.data() + pos, text.data() + end, value).ec != std::errc() ||
        value > max)
        return -1;
    pos = end;
    return value;
}

// The stream number N of a line "  <start>N" or, as ffmpeg 4 indents its
// stream lines under a section, "    <start>N"; `pos` moves past it and
// `indent` gets the blanks before `start`. -1 for any other line.
int stream_number(std::string_view line, std::string_view start, size_t& pos, size_t& indent) {
    for (const size_t blanks : {size_t{2}, size_t{4}}) {
        if (line.size() < blanks + start.size()) return -1;
        if (line.substr(0, blanks).find_first_not_of(' ') != std::string_view::npos) return -1;
        if (line.substr(blanks, start.size()) != start) continue;
        size_t at = blanks + start.size();
        const int number = read_index(line, at, DiagnosticFollower::MAX_STREAMS);
        if (number >= 0) {
            pos = at;
            indent = blanks;
        }
        return number;
    }
    return -1;
}

// After "  Stream #0:N" of the input section: an optional stream id
// "[0x1100]", an optional "(eng)", then ": Audio: ". The language when all of
// it is well-formed.
std::string_view language_of(std::string_view rest) {
    size_t pos = 0;
    if (rest.substr(0, 3) == "[0x") {
        pos = 3;
        const size_t start = pos;
        while (pos < rest.size() && pos - start < 16 &&
               (is_digit(rest[pos]) || (rest[pos] >= 'a' && rest[pos] <= 'f')))
            ++pos;
        if (pos == start || pos >= rest.size() || rest[pos] != ']') return {};
        ++pos;
    }
    if (pos + 5 > rest.size() || rest[pos] != '(' || rest[pos + 4] != ')') return {};
    const std::string_view language = rest.substr(pos + 1, 3);
    for (char c : language)
        if (c < 'a' || c > 'z') return {};
    if (rest.substr(pos + 5, AUDIO.size()) != AUDIO) return {};
    // "und" is ISO 639's word for "not known".
    if (language == "und") return {};
    return language;
}

}  // namespace

void DiagnosticFollower::feed(std::string_view piece) {
    const char* const end = piece.data() + piece.size();
    const char* at = piece.data();
    while (at < end) {
        const char* brk = std::find_if(at, end, is_line_break);
        take(std::string_view(at, static_cast<size_t>(brk - at)));
        if (brk == end) break;
        end_line(*brk);
        at = brk + 1;
    }
}

void DiagnosticFollower::finish() {
    if (line_open_) end_line('\0');
    if (listing_state_ != Listing::off && listing_state_ != Listing::input &&
        listing_state_ != Listing::done)
        end_listing();
}

void DiagnosticFollower::take(std::string_view bytes) {
    if (bytes.empty()) return;
    line_open_ = true;
    if (head_.size() < HEAD_MAX) head_.append(bytes.substr(0, HEAD_MAX - head_.size()));
    if (kind_ == Kind::undecided) decide_kind();
    if (keeping_) {
        tail_.append(bytes);
    } else if (kind_ != Kind::other) {
        meter_line_.append(bytes);
        if (meter_line_.size() > METER_LINE_MAX) {
            kind_ = Kind::other;
            std::string().swap(meter_line_);
        }
    }
    if (kind_ != Kind::meter || holds_summary_) return;
    // Search what is new of the line, with room for a mark that straddles
    // the previous piece.
    const std::string_view line =
        keeping_ ? std::string_view(tail_).substr(line_start_) : std::string_view(meter_line_);
    const size_t from = searched_ > SUMMARY_MARK.size() ? searched_ - SUMMARY_MARK.size() + 1 : 0;
    searched_ = line.size();
    if (line.find(SUMMARY_MARK, from) == std::string_view::npos) return;
    holds_summary_ = true;
    become_summary_start(meter_of_line(line));
}

void DiagnosticFollower::decide_kind() {
    const size_t n = std::min(head_.size(), METER_PREFIX.size());
    if (std::string_view(head_).substr(0, n) != METER_PREFIX.substr(0, n)) {
        kind_ = Kind::other;
        meter_line_.clear();
    } else if (n == METER_PREFIX.size()) {
        kind_ = Kind::meter;
    }
}

void DiagnosticFollower::become_summary_start(int meter) {
    if (keeping_) {
        // The summary before this one is its meter's, whole: it ends where
        // this line starts.
        if (tail_meter_ >= 0 && tail_meter_ < MAX_METERS) {
            if (meter_tails_.size() <= static_cast<size_t>(tail_meter_))
                meter_tails_.resize(static_cast<size_t>(tail_meter_) + 1);
            meter_tails_[static_cast<size_t>(tail_meter_)].assign(tail_, 0, line_start_);
        }
        // A fresh string, so that the capacity of what came before goes too.
        std::string from_here(tail_, line_start_);
        tail_.swap(from_here);
    } else {
        tail_.swap(meter_line_);
        std::string().swap(meter_line_);
        keeping_ = true;
    }
    tail_meter_ = meter;
    line_start_ = 0;
}

void DiagnosticFollower::forget_summaries() {
    if (keeping_) {
        std::string().swap(tail_);
        keeping_ = false;
        tail_meter_ = -1;
    }
    meter_tails_.clear();
}

std::string_view DiagnosticFollower::summary_text(int meter) const {
    if (meter < 0) return {};
    if (keeping_ && meter == tail_meter_) return tail_;
    if (static_cast<size_t>(meter) < meter_tails_.size())
        return meter_tails_[static_cast<size_t>(meter)];
    return {};
}

DiagnosticFollower::Meter* DiagnosticFollower::meter(int number, bool grow) {
    if (number < 0 || number >= MAX_METERS) return nullptr;
    const auto at = static_cast<size_t>(number);
    if (at >= meters_.size()) {
        if (!grow) return nullptr;
        meters_.resize(at + 1);
    }
    return &meters_[at];
}

void DiagnosticFollower::keep_history(int meter_number, LoudnessHistory* history) {
    if (Meter* m = meter(meter_number, true)) m->history = history;
}

void DiagnosticFollower::end_line(char line_break) {
    if (kind_ == Kind::undecided) kind_ = Kind::other;
    if (keeping_ && line_break != '\0') tail_.push_back(line_break);
    read_progress();
    head_.clear();
    meter_line_.clear();
    kind_ = Kind::undecided;
    holds_summary_ = false;
    searched_ = 0;
    line_open_ = false;
    line_start_ = tail_.size();
}

void DiagnosticFollower::read_progress() {
    const std::string_view head(head_);
    if (kind_ == Kind::meter) {
        const size_t at = head.find(FRAME_TIME);
        if (at == std::string_view::npos) return;
        const double t = read_number(head, skip_blanks(head, at + FRAME_TIME.size()));
        if (t < 0) return;
        ++frames_;
        // A meter's summary follows its last frame: whatever was kept as
        // one before this frame was not the last.
        forget_summaries();
        if (history_) history_->add_meter_line(head);
        if (Meter* m = meter(meter_of_line(head), true)) {
            // The meter's own lines all carry its context's address; lines
            // planted before it (a tag key can hold any line) carry another,
            // and its first real line lets them go.
            const std::string_view address = address_of(head);
            if (address != m->address) {
                m->address.assign(address);
                m->frames = 0;
                if (m->history) *m->history = LoudnessHistory();
            }
            ++m->frames;
            if (m->history) m->history->add_meter_line(head);
        }
        if (duration_ > 0) fraction_ = std::max(fraction_, std::min(1.0, t / duration_));
        return;
    }
    read_output_stream(head);
    read_listing(head);
    if (frames_ > 0 && head.substr(0, PROGRESS_START.size()) == PROGRESS_START) {
        const size_t at = head.find(PROGRESS_TIME);
        if (at == std::string_view::npos) return;
        const size_t from = at + PROGRESS_TIME.size();
        const double time = read_clock(head.substr(from, head.find(' ', from) - from));
        if (time > 0) end_time_ = time;
        return;
    }
    // The input's duration comes before the meter starts; of several such
    // lines the latest counts, so that one planted earlier (in a name that
    // holds a line break) is overruled by the real one.
    if (frames_ > 0) return;
    const size_t at = skip_blanks(head, 0);
    if (head.substr(at, DURATION.size()) != DURATION) return;
    const size_t value = skip_blanks(head, at + DURATION.size());
    duration_ = read_clock(head.substr(value, head.find(',', value) - value));
}

// The rate is read only from the first stream line under the latest output
// header. The input's name and tags, which can hold line breaks, come before
// the real header (a look-alike section planted there is overruled by it),
// and the measurement keeps ffmpeg from copying tags into the output, the one
// place between that header and its stream line where they would print.
//
// Every stream of that section is read likewise, for a run whose meters
// each feed an output stream of their own: the section goes on while its
// lines are indented (its own metadata is ffmpeg's encoder names alone).
void DiagnosticFollower::read_output_stream(std::string_view head) {
    if (head.substr(0, OUTPUT_HEADER.size()) == OUTPUT_HEADER) {
        in_output_ = true;
        first_stream_ = true;
        rate_ = 0;
        streams_.clear();
        return;
    }
    // A Windows ffmpeg ends its lines in CR LF: an empty line between.
    if (!in_output_ || head.empty()) return;
    if (head.substr(0, 2) != "  ") {
        in_output_ = false;
        return;
    }
    const std::optional<StreamLine> line = read_stream_line(head, INPUT_STREAM);
    if (!line) return;
    // ffmpeg 4 indents its stream lines by two more blanks; only the
    // stream count of several meters reads them.
    if (!line->deeper) {
        if (first_stream_ && line->format) rate_ = line->format->rate;
        first_stream_ = false;
    }
    if (line->number >= MAX_METERS || static_cast<size_t>(line->number) != streams_.size()) return;
    streams_.push_back(line->format.value_or(OutputStream{}));
}

void DiagnosticFollower::watch_listing(int output, std::string name) {
    listing_state_ = Listing::input;
    const std::string number = std::to_string(output);
    listing_header_ = "Output #" + number + ", null, to '" + name + "':";
    listing_stream_ = "Stream #" + number + ":";
    listing_maps_to_ = " -> #" + number + ":";
}

void DiagnosticFollower::read_listing(std::string_view head) {
    switch (listing_state_) {
        case Listing::off:
        case Listing::done:
            return;
        case Listing::input: {
            // A line of the whole header alone: head_ holds a line whole when
            // it is shorter than its bound, as the header is.
            if (head == listing_header_) {
                listing_state_ = Listing::section;
                // Whatever was kept as a summary came before it, from the
                // input section.
                forget_summaries();
                return;
            }
            size_t pos = 0;
            size_t indent = 0;
            const int index = stream_number(head, INPUT_STREAM, pos, indent);
            if (index < 0) return;
            const auto at = static_cast<size_t>(index);
            if (at >= input_lines_.size()) input_lines_.resize(at + 1);
            InputStreamLine& line = input_lines_[at];
            if (line.lines < 2) ++line.lines;
            const std::string_view language = language_of(head.substr(pos));
            for (size_t k = 0; k < 3; ++k) line.language[k] = language.empty() ? '\0' : language[k];
            return;
        }
        case Listing::section:
            // A Windows ffmpeg ends its lines in CR LF: an empty line between.
            if (head.empty()) return;
            if (head.substr(0, 2) == "  ") {
                const std::optional<StreamLine> line = read_stream_line(head, listing_stream_);
                if (!line || line->number != listing_streams_) return;
                ++listing_streams_;
                if (!line->audio) return;
                AudioTrack track;
                if (line->format) {
                    track.rate = line->format->rate;
                    track.layout = line->format->layout;
                    track.codec = line->format->codec;
                }
                listed_.push_back(std::move(track));
                listed_outputs_.push_back(listing_streams_ - 1);
                return;
            }
            listing_state_ = Listing::between;
            [[fallthrough]];
        case Listing::between:
            if (head == MAPPING) listing_state_ = Listing::mapping;
            return;
        case Listing::mapping: {
            if (head.empty()) return;
            if (head.substr(0, 2) != "  ") {
                end_listing();
                return;
            }
            // "  Stream #0:3 -> #1:1 (copy)"
            size_t pos = 0;
            size_t indent = 0;
            const int input = stream_number(head, INPUT_STREAM, pos, indent);
            if (input < 0 || head.substr(pos, listing_maps_to_.size()) != listing_maps_to_) return;
            pos += listing_maps_to_.size();
            const int output = read_index(head, pos, MAX_STREAMS);
            if (output < 0 || pos >= head.size() || head[pos] != ' ') return;
            for (size_t k = 0; k < listed_.size(); ++k)
                if (listed_outputs_[k] == output) listed_[k].input_stream = input;
            return;
        }
    }
}

void DiagnosticFollower::end_listing() {
    for (AudioTrack& track : listed_) {
        if (track.input_stream < 0 ||
            static_cast<size_t>(track.input_stream) >= input_lines_.size())
            continue;
        const InputStreamLine& line = input_lines_[static_cast<size_t>(track.input_stream)];
        // Another line naming its stream was planted: no language rather
        // than perhaps the planted one.
        if (line.lines == 1 && line.language[0] != '\0') track.language.assign(line.language, 3);
    }
    listing_ = std::move(listed_);
    listed_ = {};
    std::vector<int>().swap(listed_outputs_);
    std::vector<InputStreamLine>().swap(input_lines_);
    listing_state_ = Listing::done;
}

// "  Stream #1:0: Audio: flac, 48000 Hz, 5.1(side), s32 (24 bit)": the
// one reader of the stream lines under an output's header, whose lines are
// all ffmpeg's own (the callers tell which header that is).
std::optional<DiagnosticFollower::StreamLine> DiagnosticFollower::read_stream_line(
    std::string_view head, std::string_view start) {
    size_t pos = 0;
    size_t indent = 0;
    StreamLine line;
    line.number = stream_number(head, start, pos, indent);
    if (line.number < 0) return std::nullopt;
    line.deeper = indent > 2;
    const size_t audio = head.find(AUDIO, pos);
    line.audio = audio != std::string_view::npos;
    if (!line.audio) return line;
    // "flac, " or "aac (LC) (mp4a / 0x...), ": the codec's name is the word
    // after "Audio: ". Only a listing's copied stream names the file's own.
    std::string_view codec = head.substr(audio + AUDIO.size());
    codec = codec.substr(0, std::min(codec.find(','), codec.find(' ')));
    const size_t hertz = head.find(HERTZ, audio + AUDIO.size());
    if (hertz == std::string_view::npos) return line;
    size_t digits = hertz;
    while (digits > audio && is_digit(head[digits - 1])) --digits;
    if (digits == hertz || head.substr(digits - 2, 2) != ", ") return line;
    long rate = 0;
    const auto [end, ec] = std::from_chars(head.data() + digits, head.data() + hertz, rate);
    if (ec != std::errc() || end != head.data() + hertz || rate <= 0 || rate > MAX_RATE)
        return line;
    // Built whole and moved in: clang cannot yet see that a member class
    // of the follower is default-constructible where emplace() asks.
    OutputStream& stream = line.format.emplace(OutputStream{});
    stream.rate = rate;
    stream.codec = codec;
    // ", 48000 Hz, 5.1(side), s16, ...": the layout runs to the next comma.
    if (head.substr(hertz, HERTZ.size() + 2) == std::string_view(" Hz, ")) {
        const size_t from = hertz + HERTZ.size() + 2;
        const size_t comma = head.find(',', from);
        if (comma != std::string_view::npos) stream.layout = head.substr(from, comma - from);
    }
    return line;
}

long DiagnosticFollower::sample_rate(int stream) const {
    if (stream < 0 || static_cast<size_t>(stream) >= streams_.size()) return 0;
    return streams_[static_cast<size_t>(stream)].rate;
}

std::string_view DiagnosticFollower::channel_layout(int stream) const {
    if (stream < 0 || static_cast<size_t>(stream) >= streams_.size()) return {};
    return streams_[static_cast<size_t>(stream)].layout;
}

namespace {

bool fills_a_block(long frames, long rate, long frames_per_block) {
    const long step = rate / 10;
    if (step == 0) return frames >= frames_per_block;
    const long block = rate * 4 / 10;
    return frames >= (block + step - 1) / step;
}

}  // namespace

bool DiagnosticFollower::measured_a_block() const {
    return fills_a_block(frames_, rate_, FRAMES_PER_BLOCK);
}

bool DiagnosticFollower::measured_a_block(int meter) const {
    if (meter < 0 || static_cast<size_t>(meter) >= meters_.size()) return false;
    const Meter& m = meters_[static_cast<size_t>(meter)];
    // Frames count only when the meter that printed the summary printed them.
    const std::string_view summary = summary_text(meter);
    if (address_of(summary.substr(0, summary.find_first_of("\r\n"))) != m.address) return false;
    return fills_a_block(m.frames, sample_rate(meter), FRAMES_PER_BLOCK);
}

}  // namespace quellaro
