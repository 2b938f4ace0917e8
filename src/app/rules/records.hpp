// One handled file, as the batch records it and the export writes it.
#pragma once

#include <optional>
#include <string>

namespace quellaro {

struct ResultRecord {
    std::string filename;  // base name, untruncated
    std::string filepath;  // the path exactly as received
    std::optional<double> lufs;
    std::optional<double> tp;
    std::optional<double> lra;
    std::optional<std::string> error;  // absent for a measured file
};

}  // namespace quellaro
