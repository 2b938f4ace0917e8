// Whether the scanner's outputs may be written where they are asked: never
// over an input, and the CSV never over the results database or a file
// SQLite keeps beside it. Files are told apart by identity, so a hard link,
// a symbolic link or another spelling of a name counts as the file itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "engine/csv_output.hpp"

namespace quellaro {

struct RunOutputs {
    std::optional<std::string> csv;  // none: standard output
    std::optional<std::string> database;
};

// What the outputs are now: the CSV's file and the database when they
// exist, and the regular file standard output writes to. An archive's
// inputs are held against these alone, rather than each kept by identity.
std::vector<FileIdentity> output_identities(const RunOutputs& outputs);

// Why the outputs may not be written where asked, in the words of the usage
// failure; nothing when they may. The database is held against the inputs,
// the CSV against the database and the files SQLite keeps beside it (by
// identity when they exist, by name in the same folder when not yet), and
// standard output, when the CSV goes there, against the inputs. The CSV's
// own file is held against the inputs by CsvOutput, as it is opened and
// again as it takes its name.
std::optional<std::string> output_refusal(const RunOutputs& outputs,
                                          const std::vector<InputFile>& inputs);

// What no other file the run writes (a curve) may land on: every input, the
// main CSV as it will finally be (`csv`: the file it replaces and the
// temporary file that becomes it), and the regular file standard output
// goes to even when the CSV goes elsewhere, as that file is the user's.
std::vector<FileIdentity> protected_from_curves(const std::vector<InputFile>& inputs,
                                                const std::vector<FileIdentity>& csv);

}  // namespace quellaro
