// What only the window shows, without Tk: the dialog's file pattern, the
// guide test, the table's value and error cells with their tag names, and
// the thread-count label. quellaro-scan shows none of it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/results_model.hpp"
#include "engine/targets.hpp"
#include "measure/measurement.hpp"
#include "measure/threads.hpp"

namespace quellaro {

// "*.mp4 *.mkv ... *.wv": the open dialog's "Media files" row.
std::string media_file_pattern();

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);

// Whether a batch starts a new table: the area holds nothing but white space,
// or exactly the guide (both compared trimmed). A table that merely mentions
// the guide's words is not fresh: its records must survive.
bool is_fresh(std::string_view area_text, std::string_view guide_text);

// A failed file's cell, starting with the tab that moves it to the first
// value column: its kind's label, or for any other failure its whole text.
std::string error_cell_text(const Failure& failure);

// One digit after the point, rounded to nearest with ties to even from the
// exact double, right-aligned in 6 columns; "   N/A" when absent.
std::string format_value(std::optional<double> value);

// The colour tag of a value marked against a target: "value_good" inside
// its limit, "value_warn" outside, "value_normal" where the target sets no
// limit or there is no value.
std::string_view mark_tag(Mark mark);

// The colour tag of each value against the target; the default target
// colours as the table always has (the loudness range never).
std::string_view lufs_tag(std::optional<double> lufs, const Target& target = default_target());
std::string_view tp_tag(std::optional<double> tp, const Target& target = default_target());
std::string_view lra_tag(std::optional<double> lra, const Target& target = default_target());

// A row's cells as the table writes them: an error text (starting with a
// tab), or the three values with their colour tags.
struct Cells {
    std::optional<std::string> error;
    std::array<std::string, 6> values;  // LUFS, its tag, TP, its tag, LRA, its tag
};
// The cells of an ended file; nothing for a stopped one, whose row stays
// bare like a row never started.
std::optional<Cells> cells_of(const MeasurementResult& outcome,
                              const Target& target = default_target());

// The verdict on an ended row against the target; nothing for a row without
// values.
std::optional<Verdict> verdict_of(const ResultRow& row, const Target& target);

// The closing status with how many of the last batch's rows pass:
// "Completed: 12 files; 9 of 11 pass EBU R 128". The text as it was when no
// row was judged, or for the default target, whose band is the table's
// own colouring and no delivery promise.
std::string with_pass_count(std::string_view closing, const std::vector<ResultRow>& rows,
                            const Target& target);

// The verdict as the graph panel words it: "Pass (EBU R 128)" or
// "2.3 LU too loud (EBU R 128)".
std::string verdict_line(const Verdict& verdict, const Target& target);

// What the graph panel says under a row's verdict of its correction, in
// the colour of a pass or not: "Copy: Pass (EBU R 128)", "Copy: Fail, copy
// removed: 0.4 LU too quiet (EBU R 128)" for a copy that was measured (its
// verdict against `target_name`, the target it was made for), its note
// alone ("Not corrected: silence: no gain makes it pass") for a track
// without one.
struct CorrectionLine {
    std::string text;
    bool pass = false;
};
CorrectionLine correction_line(const CorrectionRecord& correction, std::string_view target_name);

// What the name column shows for a row: the file's base name for a file
// measured as one; for one track of a file with several,
// " · " and the track's label ("film.mkv · 2/3 5.1 eng"), the label kept
// whole and the file's name cut before it, within the table's 40 columns.
// A mono track measured as two loudspeakers says so after its label (or
// after the name: "voice.wav · dual mono"). Line breaks and tabs show as
// pictures, so the name stays on its line.
std::string row_name_text(const ResultRow& row);

// What a row's name says of a track measured as two loudspeakers.
inline constexpr std::string_view TEXT_DUAL_MONO = "dual mono";

// The background tag of a row's stripe.
std::string_view stripe_tag(Stripe stripe);

// The thread-count label: "Using {threads} threads (CPU: {processors} threads)",
// with "threads" in both places whatever the numbers.
std::string thread_label_text(const ThreadCount& count);

}  // namespace quellaro
