// One handled file, as the batch records it and the export writes it.
#pragma once

#include <optional>
#include <string>

#include "measure/measurement.hpp"

namespace quellaro {

struct ResultRecord {
    std::string filename;  // base name, untruncated
    std::string filepath;  // the path exactly as received
    Loudness values;       // all absent for a failed file
    // Absent for a measured file; for a failed one the label of its kind, or
    // the whole text of any other failure.
    std::optional<std::string> error;
};

}  // namespace quellaro
