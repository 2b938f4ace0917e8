// placeholder: filled in by its owner
#include "csv.hpp"

namespace quellaro {
std::string csv_text(const std::vector<ResultRecord>&) { return {}; }
std::optional<std::string> write_csv(const std::string&, const std::vector<ResultRecord>&) {
    return "not built yet";
}
}  // namespace quellaro
