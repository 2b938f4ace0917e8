// quellaro-scan --curves DIR: each measured file's loudness over time as a
// small CSV of its own, for scripts that plot or check it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_identity.hpp"
#include "measure/loudness_history.hpp"

namespace quellaro {

// The bins, one line each after a header: start and end time in seconds
// (three decimals), lowest and highest short-term and highest momentary
// loudness in LUFS (one decimal, empty where the bin has none). CR LF line
// ends, as the main CSV has.
std::string curve_csv_text(const LoudnessHistory& history);

// Makes the folder, with its parents, when it is missing; the failure's
// words, or nothing.
std::optional<std::string> prepare_curves_folder(const std::string& folder);

// Whether a file can be made in the folder, found by making one and
// removing it again (permissions, a read-only mount, a full quota all
// answer the same way); the failure's words, or nothing.
std::optional<std::string> try_writing_into(const std::string& folder);

// The longest file name the curves get, in bytes of UTF-8: the common limit
// of Linux file systems (255 bytes) and of Windows (255 UTF-16 units, never
// more than as many bytes).
inline constexpr size_t CURVE_NAME_MAX = 255;

// The curve's file name for a measured file's base name: "song.wav.csv", or
// with number > 1 "song.wav-2.csv". A name that would go beyond
// CURVE_NAME_MAX keeps as much of the base name's start as fits, cut between
// two characters, and then "~" and eight hexadecimal digits of a hash of the
// whole base name, so that two long names with one start still differ and a
// re-run finds the same name again. A track of a file with several (track >
// 0) gets ".trackN" after the base name, kept whole however long the name:
// "film.mkv.track2.csv", "film.mkv.track2-2.csv".
std::string curve_file_name(std::string_view base, unsigned number, int track = 0);

struct CurveFile {
    std::string path;  // the measured file
    std::shared_ptr<const LoudnessHistory> history;
    int track = 0;  // which of its tracks; 0 for a file measured as one
};

// Where a measured file's curve goes.
struct CurveTarget {
    std::string path;  // empty for a file without a history
    // The identity of a curve that an earlier run left at `path` and that
    // is also one of the protected files: it lies in a scanned folder, so
    // it counts as an (unsupported) input of this run. It is replaced all
    // the same.
    std::optional<FileIdentity> earlier_curve;
};

// Where each measured file's curve goes, in the order of `files`. The first
// file of a name, whatever the case of its letters, gets the plain name and
// later ones "-2", "-3"...; a curve file a previous run left there is
// replaced, not kept beside. A name that holds a folder, or one of
// `protected_files` (an input, the main CSV, the file standard output
// writes to) that is not wholly a curve, is passed over for the next.
std::vector<CurveTarget> plan_curve_paths(const std::string& folder,
                                          const std::vector<CurveFile>& files,
                                          const std::vector<FileIdentity>& protected_files);

// Whether the file at path holds a curve and nothing else: the header line,
// then lines of numbers, commas and CR LF alone. Such a file was written by
// an earlier run; the main CSV, or a curve that output was appended to, is
// not one.
bool is_curve_file(const std::string& path);

// Writes text into the file at path, made when missing. The file is opened
// first, without following a symbolic link and without truncating it, and
// only a regular file that is none of `protected_files` is then emptied and
// written: what the path names between any earlier look and this write
// decides. A symbolic link is refused, not replaced: someone put it there,
// and where it leads is not ours to write. The failure's words, or nothing.
std::optional<std::string> write_curve_file(const std::string& path, std::string_view text,
                                            const std::vector<FileIdentity>& protected_files);

// Plans and writes every measured file's curve. A curve that cannot be
// written does not stop the others: the result holds "<curve path>:
// <failure>" for each that failed, in the order of `files`.
std::vector<std::string> write_curves(const std::string& folder,
                                      const std::vector<CurveFile>& files,
                                      const std::vector<FileIdentity>& protected_files);

}  // namespace quellaro
