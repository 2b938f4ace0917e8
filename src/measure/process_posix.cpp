// placeholder: filled in by its owner
#include "process.hpp"

namespace quellaro::process {
Outcome run(const std::vector<std::string>&, bool) {
    return Failed{false, "not built yet"};
}
void terminate_all_and_refuse_new() {}
std::string program_directory() {
    return ".";
}
}  // namespace quellaro::process
