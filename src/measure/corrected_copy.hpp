// Writing a file's copy with a new level on some of its audio tracks and
// everything else as it was: one ffmpeg run from an argument vector, into a
// temporary file beside where the copy goes, which takes its name only once
// the caller has measured it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_identity.hpp"
#include "measure/process.hpp"

namespace quellaro {

// What one audio track's copy becomes.
struct TrackChange {
    double gain_db = 0;
    // A true-peak limiter after the gain, holding the track under this
    // level in dBTP; none: the gain alone.
    std::optional<double> limit_dbtp;
};

// An audio track as the file's header tells it, read from ffmpeg's own
// stream lines.
struct AudioStreamFormat {
    int input_stream = -1;      // its index among all the file's streams
    std::string codec;          // ffmpeg's codec name: "flac", "pcm_s24le", "aac"
    long rate = 0;              // Hz
    std::string layout;         // "stereo", "5.1(side)"
    std::string sample_format;  // "s16", "s32", "fltp"
    int bits = 0;               // the "(24 bit)" of a 24-bit track in s32; 0 when not told
    long bit_rate = 0;          // bits per second; 0 when the header tells none
};

// The audio tracks of ffmpeg's stream listing (`text`: standard error of a
// run whose output #`output` named `name` copies every audio stream), in the
// file's order; nothing when the listing is not there whole.
std::optional<std::vector<AudioStreamFormat>> read_stream_formats(std::string_view text, int output,
                                                                  const std::string& name);

// Whether a codec's copy is lossy: its loudness may move by what the encoder
// does, beyond the gain.
bool is_lossy_codec(std::string_view codec);

struct CopyRequest {
    std::string input;   // the original, as the user named it
    std::string folder;  // where the copy goes
    std::string name;    // the copy's name there (the original's own)
    // One entry per audio track, in the file's order; none: the track is
    // copied bit for bit.
    std::vector<std::optional<TrackChange>> tracks;
    process::StopSignal* stop = nullptr;
};

struct WrittenCopy {
    std::optional<std::string> failure;      // in the user's words
    std::string temporary;                   // the unverified copy; empty on failure
    std::vector<AudioStreamFormat> formats;  // of the original's audio tracks
};

// Writes the copy under a temporary name in the request's folder. On
// failure nothing is left behind.
WrittenCopy write_corrected_copy(const CopyRequest& request);

// Gives a verified copy its name: never over one of `inputs` (by identity,
// so a hard or symbolic link to an input counts as the input), and over an
// existing file only with `overwrite`. The failure in words; the temporary
// file is removed either way when it fails.
std::optional<std::string> publish_copy(const std::string& temporary, const std::string& final_path,
                                        bool overwrite, const std::vector<FileIdentity>& inputs);

// Removes a temporary copy (one that did not pass, or a failed write).
void discard_copy(const std::string& temporary);

// Removes every temporary copy still being written or verified: for an
// interruption, from its own thread, as the program ends.
void discard_unfinished_copies() noexcept;

}  // namespace quellaro
