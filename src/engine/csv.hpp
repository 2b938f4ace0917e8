// The CSV export file: its name and its text. No window needed, so the same
// code gives the same bytes on every platform; where they go is
// csv_output.hpp's part.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"
#include "engine/targets.hpp"

namespace quellaro {

// The whole file for the given records: byte-order mark, header, one line per
// record, each ended by CR LF.
std::string csv_text(const std::vector<ResultRecord>& records);

// The CSV with verdicts: the same six columns first, so that readers of the
// plain file keep working, then Target (its shown name), Verdict ("Pass",
// "Fail", empty for a row without values), Reason (the rule broken),
// Max momentary and Max short-term (LUFS), Length (seconds), Track (its
// label) and Dual mono ("yes" or empty).
// With `corrections` (quellaro-scan --correct), six columns more: Gain (dB,
// empty where no copy was written), Corrected integrated, Corrected true
// peak (the copy's values), Corrected verdict ("Pass", "Fail" or empty),
// Correction (why: the copy's broken rule, "already passing", or why no
// copy was made) and Copy (the kept copy's path).
std::string csv_text_with_verdicts(const std::vector<ResultRecord>& records, const Target& target,
                                   bool corrections = false);

// Appends one field as the file holds it: quoted only where a separator, a
// quote or a line break needs it.
void append_csv_field(std::string& out, std::string_view field);

// A value as the file holds it: one digit after a full stop, whatever the
// locale; "-0.0" keeps its sign. Infinities read "inf" and "-inf".
std::string csv_number(double value);

// "audio_analysis_YYYYMMDD_HHMMSS.csv" for the given local time.
std::string default_export_name(const std::tm& local);

// The local clock, to the second.
std::tm local_time_now();

}  // namespace quellaro
