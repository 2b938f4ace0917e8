// The scan's records as JSON Lines, for programs: one object per record, a
// line each, with the fields of the CSV with verdicts and the audio's
// format. docs/scan-record.schema.json describes one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"
#include "engine/targets.hpp"

namespace quellaro {

// Every record judged against `target`, each object ended by LF. Values
// are numbers with the CSV's one decimal, an absent one (or one without
// end, which JSON cannot hold) is null. Names are UTF-8; a path that is not
// carries its exact bytes in "path_bytes" (base64), its text fields then
// holding U+FFFD for each invalid sequence. With `corrections` (the scan
// corrects files), every object carries the correction's fields of the CSV
// with verdicts too, null where the record has none (a copy's name that is
// not UTF-8 with its bytes in "copy_bytes"); without, they are absent.
std::string json_lines_text(const std::vector<ResultRecord>& records, const Target& target,
                            bool corrections = false);

// The bytes as base64 (RFC 4648, with padding).
std::string base64_text(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// A value as the CSV writes it, one decimal, read back as a number;
// nothing for an absent one or one without end.
std::optional<double> one_decimal_value(const std::optional<double>& value);

}  // namespace quellaro
