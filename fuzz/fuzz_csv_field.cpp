// The CSV writer: any names, paths and error texts come back field for field
// through a reader of the standard quoting rules.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/csv.hpp"
#include "fuzz_support.hpp"

using namespace quellaro;
using quellaro::fuzz::check;

namespace {

// RFC 4180 records: fields split at commas, records at CR LF, quotes doubled
// inside quoted fields, which may hold commas and line breaks.
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, was_quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"' && field.empty() && !was_quoted) {
            quoted = was_quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::move(field));
            field.clear();
            was_quoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(std::move(field));
            field.clear();
            was_quoted = false;
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    if (!field.empty() || !rows.back().empty()) rows.back().push_back(std::move(field));
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> parts = quellaro::fuzz::pieces(input);
    std::vector<ResultRecord> records;
    for (size_t i = 0; i < parts.size(); i += 3) {
        ResultRecord r;
        r.filename = parts[i];
        r.filepath = i + 1 < parts.size() ? parts[i + 1] : std::string();
        if (i + 2 < parts.size() && !parts[i + 2].empty())
            r.error = parts[i + 2];
        else
            r.values = {-23.04, -1.0, 0.0};
        records.push_back(std::move(r));
    }
    const std::string text = csv_text(records);
    check(text.rfind("\xEF\xBB\xBF", 0) == 0, "no byte-order mark", input);
    const auto rows = read_csv(std::string_view(text).substr(3));
    check(rows.size() == records.size() + 1, "record count", input);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& row = rows[i + 1];
        check(row.size() == 6, "field count", input);
        check(row[0] == records[i].filename, "file name changed", input);
        check(row[1] == records[i].filepath, "path changed", input);
        check(row[5] == records[i].error.value_or(""), "error text changed", input);
    }
    return 0;
}
