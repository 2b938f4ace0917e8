#include "measure/tracks.hpp"

#include <charconv>

namespace quellaro {

namespace {

constexpr std::string_view OUTPUT_HEADER = "Output #0, ";
constexpr std::string_view STREAM = "  Stream #0:";
// ffmpeg 4 indents a stream line under its section by four blanks.
constexpr std::string_view DEEPER_STREAM = "    Stream #0:";
constexpr std::string_view AUDIO = ": Audio: ";
constexpr std::string_view MAPS_TO = " -> #0:";
constexpr std::string_view HERTZ = " Hz, ";
// Far beyond any real file; a number past it is no stream of ours.
constexpr int MAX_STREAMS = 100'000;

// The lines of a text, either line break ending one.
template <class F>
void each_line(std::string_view text, F&& f) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(start, end - start), start);
        start = end + 1;
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number at `pos` without a sign or a leading zero (but "0"), at
// most MAX_STREAMS; `pos` moves past it. -1 when there is none.
int read_index(std::string_view text, size_t& pos) {
    size_t end = pos;
    while (end < text.size() && end - pos < 7 && is_digit(text[end])) ++end;
    if (end == pos || (end - pos > 1 && text[pos] == '0')) return -1;
    int value = -1;
    if (std::from_chars(text.data() + pos, text.data() + end, value).ec != std::errc() ||
        value > MAX_STREAMS)
        return -1;
    pos = end;
    return value;
}

// The length of a stream line's start ("  Stream #0:" or, from ffmpeg 4,
// "    Stream #0:"); 0 for any other line.
size_t stream_start(std::string_view line) {
    if (line.substr(0, STREAM.size()) == STREAM) return STREAM.size();
    if (line.substr(0, DEEPER_STREAM.size()) == DEEPER_STREAM) return DEEPER_STREAM.size();
    return 0;
}

// Of the input section, the line of stream `index`: exactly one line may
// begin as its line does, or none counts (another was planted).
std::optional<std::string_view> input_stream_line(std::string_view input, int index) {
    std::optional<std::string_view> found;
    int seen = 0;
    each_line(input, [&](std::string_view line, size_t) {
        size_t pos = stream_start(line);
        if (pos == 0 || read_index(line, pos) != index) return;
        ++seen;
        found = line.substr(pos);
    });
    if (seen != 1) return std::nullopt;
    return found;
}

// After "  Stream #0:N": an optional stream id "[0x1100]", an optional
// "(eng)", then ": Audio: ". The language when all of it is well-formed.
std::string language_of(std::string_view rest) {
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
    return std::string(language);
}

}  // namespace

std::vector<std::string> probe_arguments(const std::string& path_for_ffmpeg) {
    // "?": a file without audio is no error here; ffmpeg then picks what
    // else it holds, and the list shows no audio stream. Copied, never
    // decoded, for no time: the header is all that is read.
    return {"-i", path_for_ffmpeg, "-map", "0:a?", "-map_metadata", "-1", "-c", "copy", "-t", "0",
            "-f", "null",          "-"};
}

std::optional<std::vector<AudioTrack>> read_probe(std::string_view text) {
    // The latest output header at the start of a line: anything planted
    // comes before the real one.
    size_t header = std::string_view::npos;
    each_line(text, [&](std::string_view line, size_t at) {
        if (line.substr(0, OUTPUT_HEADER.size()) == OUTPUT_HEADER) header = at;
    });
    if (header == std::string_view::npos) return std::nullopt;
    const std::string_view input = text.substr(0, header);
    const std::string_view output = text.substr(header);

    std::vector<AudioTrack> tracks;
    std::vector<int> audio_outputs;  // output stream numbers of the audio tracks
    bool in_section = false;
    std::vector<std::pair<int, int>> maps;  // input stream -> output stream
    each_line(output, [&](std::string_view line, size_t at) {
        if (at == 0) {
            in_section = true;
            return;
        }
        // A Windows ffmpeg ends its lines in CR LF: an empty line between.
        if (line.empty()) return;
        if (line.substr(0, 2) != "  ") in_section = false;
        size_t pos = stream_start(line);
        if (pos == 0) return;
        const int first = read_index(line, pos);
        if (first < 0) return;
        if (line.substr(pos, MAPS_TO.size()) == MAPS_TO) {
            // "  Stream #0:3 -> #0:1 (copy)"
            pos += MAPS_TO.size();
            const int second = read_index(line, pos);
            if (second >= 0 && pos < line.size() && line[pos] == ' ')
                maps.emplace_back(first, second);
            return;
        }
        if (!in_section) return;
        // "  Stream #0:1: Audio: flac, 48000 Hz, 5.1(side), s32 (24 bit)"
        if (line.substr(pos, AUDIO.size()) != AUDIO) return;
        AudioTrack track;
        const size_t hertz = line.find(HERTZ, pos);
        if (hertz != std::string_view::npos) {
            size_t digits = hertz;
            while (digits > pos && is_digit(line[digits - 1])) --digits;
            long rate = 0;
            if (std::from_chars(line.data() + digits, line.data() + hertz, rate).ec == std::errc())
                track.rate = rate;
            const size_t from = hertz + HERTZ.size();
            const size_t comma = line.find(',', from);
            if (comma != std::string_view::npos) track.layout = line.substr(from, comma - from);
        }
        audio_outputs.push_back(first);
        tracks.push_back(std::move(track));
    });
    for (size_t k = 0; k < tracks.size(); ++k) {
        for (const auto& [in, out] : maps)
            if (out == audio_outputs[k]) tracks[k].input_stream = in;
        if (tracks[k].input_stream < 0) continue;
        if (std::optional<std::string_view> rest = input_stream_line(input, tracks[k].input_stream))
            tracks[k].language = language_of(*rest);
    }
    return tracks;
}

std::string meter_options(bool dual_mono) {
    return dual_mono ? "ebur128=peak=true:dualmono=true" : "ebur128=peak=true";
}

std::string meters_graph(size_t count, bool dual_mono) {
    const std::string meter = meter_options(dual_mono);
    std::string graph;
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) graph += ';';
        const std::string n = std::to_string(k);
        graph += "[0:a:" + n + "]" + meter + "[m" + n + "]";
    }
    return graph;
}

std::string layout_label(std::string_view layout) {
    // "4 channels", "4 channels (FL+FR+LFE+BC)": ffmpeg's words for a layout
    // without a name.
    size_t pos = 0;
    while (pos < layout.size() && is_digit(layout[pos])) ++pos;
    if (pos > 0 && pos <= 4 && layout.substr(pos, 9) == " channels")
        return std::string(layout.substr(0, pos)) + "ch";
    if (layout.empty() || layout.size() > 24) return {};
    for (char c : layout) {
        const bool ok = (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '(' || c == ')' ||
                        c == '-' || c == '+';
        if (!ok) return {};
    }
    return std::string(layout);
}

std::string track_label(size_t number, size_t count, std::string_view layout,
                        std::string_view language) {
    // Appended piece by piece: GCC 12 at -O3 takes `" " + text` for an
    // overlapping copy and warns.
    std::string label = std::to_string(number);
    label += '/';
    label += std::to_string(count);
    const std::string shown = layout_label(layout);
    if (!shown.empty()) {
        label += ' ';
        label += shown;
    }
    if (!language.empty()) {
        label += ' ';
        label += language;
    }
    return label;
}

bool is_mono_layout(std::string_view layout) {
    return layout == "mono" || layout == "1 channels" || layout.substr(0, 12) == "1 channels (";
}

}  // namespace quellaro
