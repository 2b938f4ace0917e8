#include "scan/merge.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "base/paths.hpp"
#include "engine/archive_intake.hpp"
#include "engine/csv.hpp"
#include "engine/csv_output.hpp"
#include "engine/records.hpp"
#include "engine/results_db.hpp"

namespace quellaro {

namespace {

constexpr int EXIT_MEASURED = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The records one part holds for one file (every track), and which part.
struct Group {
    std::vector<ResultRecord> records;
    size_t part = 0;
};

class MergeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The lines the CSV gets for a file: two parts agree when these are equal.
std::string lines_of(const std::vector<ResultRecord>& records) {
    std::string text = csv_text(records);
    // Without the byte-order mark and the header.
    return text.substr(text.find("\r\n") + 2);
}

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    std::string text;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<size_t>(in.gcount()));
    }
    if (!in.eof()) return std::nullopt;
    return text;
}

// The fields of a CSV as csv_text writes it: quoted where needed, CR LF
// between records, line breaks inside quotes kept.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' && field.empty()) {
            ++i;
            for (;;) {
                if (i >= text.size()) throw MergeError("a quoted field is not closed");
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            any = true;
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            any = false;
            i += 2;
        } else {
            field += c;
            any = true;
            ++i;
        }
    }
    if (any) throw MergeError("its last line has no line end (cut short?)");
    return rows;
}

std::optional<double> parse_value(const std::string& text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) throw MergeError("'" + text + "' is no value");
    return value;
}

// A CSV part's records, grouped by file path in their order.
std::vector<std::pair<std::string, std::vector<ResultRecord>>> csv_part(const std::string& text) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.compare(0, BOM.size(), BOM) != 0)
        throw MergeError("it is no CSV written by quellaro-scan (no byte-order mark)");
    const std::vector<std::vector<std::string>> rows = parse_csv(std::string_view(text).substr(3));
    if (rows.empty()) throw MergeError("it has no header");
    const std::vector<std::string>& header = rows.front();
    std::vector<size_t> column;
    for (const char* name : {"File Name", "File Path", "LUFS", "TP", "LRA", "Error"}) {
        const auto at = std::find(header.begin(), header.end(), name);
        if (at == header.end())
            throw MergeError(std::string("it is no CSV written by quellaro-scan (no column ") +
                             name + ")");
        column.push_back(static_cast<size_t>(at - header.begin()));
    }
    std::vector<std::pair<std::string, std::vector<ResultRecord>>> groups;
    for (size_t r = 1; r < rows.size(); ++r) {
        const std::vector<std::string>& row = rows[r];
        if (row.size() != header.size())
            throw MergeError("line " + std::to_string(r + 1) + " has " +
                             std::to_string(row.size()) + " fields, the header " +
                             std::to_string(header.size()));
        ResultRecord record(
            row[column[0]], row[column[1]], parse_value(row[column[2]]),
            parse_value(row[column[3]]), parse_value(row[column[4]]),
            row[column[5]].empty() ? std::nullopt : std::optional<std::string>(row[column[5]]));
        if (groups.empty() || groups.back().first != record.filepath)
            groups.emplace_back(record.filepath, std::vector<ResultRecord>{});
        groups.back().second.push_back(std::move(record));
    }
    return groups;
}

bool is_database(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    return in.gcount() == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
}

}  // namespace

int merge_parts(const CommandLine& line, void (*say)(std::string_view line)) {
    const std::vector<std::string>& parts = line.paths;
    std::map<std::string, Group> files;
    // The settings each database part holds its results under, and the first
    // part that showed each.
    std::map<std::string, size_t> settings_seen;
    const auto take = [&](size_t part, std::string path, std::vector<ResultRecord> records) {
        const auto at = files.find(path);
        if (at == files.end()) {
            files.emplace(std::move(path), Group{std::move(records), part});
            return;
        }
        // An exact duplicate (a share run twice, a database and its CSV)
        // drops out; two different results for one file are a conflict only
        // the user can settle.
        if (lines_of(at->second.records) != lines_of(records))
            throw MergeError("the parts disagree about " + at->first + ": " +
                             parts[at->second.part] + " and " + parts[part]);
    };
    try {
        for (size_t p = 0; p < parts.size(); ++p) {
            const std::string& part = parts[p];
            if (!is_regular_file_path(part)) throw MergeError("no such part: " + part);
            if (is_database(part)) {
                ResultsDb db(part, ResultsDb::Mode::read_only);
                for (const std::string& key : db.settings_keys()) {
                    const auto [seen, fresh] = settings_seen.try_emplace(key, p);
                    if (fresh && settings_seen.size() > 1)
                        throw MergeError("the parts hold results of different meter settings: " +
                                         parts[settings_seen.begin()->second] + " (" +
                                         settings_seen.begin()->first + ") and " + part + " (" +
                                         key + ")");
                }
                db.for_each([&](StoredFile&& file) {
                    take(p, std::move(file.path), std::move(file.records));
                });
            } else {
                const std::optional<std::string> text = read_whole(part);
                if (!text) throw MergeError("cannot read the part " + part);
                try {
                    for (auto& [path, records] : csv_part(*text))
                        take(p, std::move(path), std::move(records));
                } catch (const MergeError& e) {
                    throw MergeError("the part " + part + " cannot be read: " + e.what());
                }
            }
        }
    } catch (const MergeError& e) {
        say("quellaro-scan: " + std::string(e.what()));
        return EXIT_USAGE;
    } catch (const ResultsDbError& e) {
        say("quellaro-scan: " + std::string(e.what()));
        return EXIT_USAGE;
    }

    // The order one run would have had.
    std::vector<std::string> order;
    size_t missing = 0;
    if (line.archive.files_from) {
        ArchiveIntake intake(line.archive.recursive, std::nullopt);
        if (std::optional<std::string> failure =
                read_name_list(*line.archive.files_from, line.archive.null_separated,
                               [&](std::string&& name) { intake.add(std::move(name)); })) {
            say("quellaro-scan: cannot read the list " + *line.archive.files_from + ": " +
                *failure);
            return EXIT_USAGE;
        }
        ArchivePlan plan = intake.finish();
        for (std::string& path : plan.queue) {
            if (files.count(path) == 0) {
                say("quellaro-scan: no result for: " + path);
                ++missing;
                continue;
            }
            order.push_back(std::move(path));
        }
    } else {
        // Without the inputs, two files of one name in different folders
        // go by their paths' bytes; the list gives the run's own order.
        std::vector<std::pair<std::string, const std::string*>> keyed;
        keyed.reserve(files.size());
        for (const auto& [path, group] : files) keyed.emplace_back(name_order_key(path), &path);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, path] : keyed) order.push_back(*path);
    }
    std::vector<ResultRecord> records;
    bool any_failed = missing > 0;
    for (const std::string& path : order)
        for (ResultRecord& record : files[path].records) {
            if (record.error) any_failed = true;
            records.push_back(std::move(record));
        }
    if (missing > 0)
        say("quellaro-scan: " + std::to_string(missing) + " of the listed files have no result");

    // Never over a part.
    std::vector<InputFile> protect;
    for (const std::string& part : parts)
        if (std::optional<FileIdentity> identity = file_identity(part))
            protect.push_back({part, *identity});
    std::optional<std::string> failure;
    if (line.output && *line.output != "-") {
        CsvOutput output(*line.output, WriteMode::wait, protect);
        failure = output.failure() ? output.failure() : output.write(records);
        if (failure && output.refused_input()) {
            say("quellaro-scan: " + *failure);
            return EXIT_USAGE;
        }
    } else {
        const std::string text = csv_text(records);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            failure = std::strerror(errno);
    }
    if (failure) {
        say("Export failed: " + *failure);
        return EXIT_USAGE;
    }
    return any_failed ? EXIT_SOME_FAILED : EXIT_MEASURED;
}

}  // namespace quellaro
