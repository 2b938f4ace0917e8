// The CSV export file: its name, its text and writing it to disk. No window
// needed, so the same code writes the same bytes on every platform.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "engine/records.hpp"

namespace quellaro {

// The whole file for the given records: byte-order mark, header, one line per
// record, each ended by CR LF.
std::string csv_text(const std::vector<ResultRecord>& records);

// A value as the file holds it: one digit after a full stop, whatever the
// locale; "-0.0" keeps its sign. Infinities read "inf" and "-inf".
std::string csv_number(double value);

// Creates or replaces the file at path (UTF-8) and writes the records.
// Returns the failure's message, or nothing on success. The file is closed on
// every path; a file that could not be created is left as it was.
std::optional<std::string> write_csv(const std::string& path,
                                     const std::vector<ResultRecord>& records);

// "audio_analysis_YYYYMMDD_HHMMSS.csv" for the given local time.
std::string default_export_name(const std::tm& local);

// The local clock, to the second.
std::tm local_time_now();

}  // namespace quellaro
