// A file's audio tracks as the ffmpeg the program runs reports them: how many,
// in which order, and what each is called, read only from lines that no tag,
// title or file name can plant (DiagnosticFollower reads them), and the
// filter graph and labels of a run that measures several.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellaro {

struct AudioTrack {
    int input_stream = -1;  // its index among the input's streams; -1 when unknown
    long rate = 0;          // Hz; 0 when unknown
    std::string layout;     // the channel layout as ffmpeg names it; may be empty
    std::string language;   // three lower-case ASCII letters, or empty
    std::string codec;      // ffmpeg's name of the stream's codec ("flac"); may be empty
};

// The arguments of an output that lists every audio stream of the input,
// decoding nothing: each copied into the null output for no time at all. It
// is named `name`, which the run's listing is told by (see
// DiagnosticFollower::watch_listing).
std::vector<std::string> listing_arguments(const std::string& name);
// The arguments after the program of a run that reads the file's header and
// does nothing but that listing, as its output #0.
std::vector<std::string> probe_arguments(const std::string& path_for_ffmpeg,
                                         const std::string& name);
// A name for a listing's output that nothing printed before it can hold:
// random, made afresh for each run, ASCII letters and digits alone.
std::string listing_name();

// The audio tracks that `text`, ffmpeg's standard error of a run with the
// listing output `output` named `name`, lists; what DiagnosticFollower reads
// of it fed in one piece.
std::optional<std::vector<AudioTrack>> read_listing(std::string_view text, int output,
                                                    const std::string& name);

// The filter graph of a run that measures `count` tracks at once: one meter
// per track, track K's meter numbered K by ffmpeg ("Parsed_ebur128_K") and
// its output labelled "mK" for the output stream K.
std::string meters_graph(size_t count, bool dual_mono);
// The meter's own options: true peak, and dual mono when asked for.
std::string meter_options(bool dual_mono);

// A layout as the label shows it: ffmpeg's name when it is a well-formed one
// ("stereo", "5.1(side)"), "4ch" for "4 channels ...", else empty.
std::string layout_label(std::string_view layout);

// "2/3 5.1(side) eng": the track's number and the count, then the layout
// and the language where known.
std::string track_label(size_t number, size_t count, std::string_view layout,
                        std::string_view language);

// Whether ffmpeg's name for a layout is one channel: "mono", or "1 channels".
bool is_mono_layout(std::string_view layout);

// How many channels ffmpeg's name for a layout holds: its named layouts
// ("stereo" 2, "5.1(side)" 6, "7.1(wide)" 8) and "N channels"; 0 for a
// name it does not know.
int layout_channels(std::string_view layout);

}  // namespace quellaro
