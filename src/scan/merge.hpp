// quellaro-scan merge: the databases and CSV files of several shares joined
// into the one CSV a single run over the same inputs would have written.
#pragma once

#include <string_view>

#include "engine/resolved_run.hpp"

namespace quellaro {

// Reads the parts (run.paths), writes the CSV to run.output (standard
// output when none) and returns the exit status: 0, 1 when an input listed
// with --files-from has no result or a record holds an error (as the single
// run would end; standard error says which), 2 when the parts cannot be
// joined (two parts disagree about a file; parts of other meter settings,
// or a part that does not record them beside one not of the default
// settings; parts judged against other targets; a part that cannot be read
// or holds a value that is no finite number) or the CSV cannot be written.
// The CSV keeps the verdict columns when every part has them. `say` writes
// a line to standard error.
int merge_parts(const ResolvedRun& run, void (*say)(std::string_view line));

}  // namespace quellaro
