#include "scan/merge.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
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
#include "base/unicode.hpp"
#include "engine/archive_intake.hpp"
#include "engine/batch_rules.hpp"
#include "engine/csv.hpp"
#include "engine/csv_output.hpp"
#include "engine/records.hpp"
#include "engine/results_db.hpp"

namespace quellaro {

namespace {

constexpr int EXIT_MEASURED = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The columns a CSV written with --target adds after the first six.
constexpr std::array<std::string_view, 8> VERDICT_COLUMNS = {
    "Target",         "Verdict", "Reason", "Max momentary",
    "Max short-term", "Length",  "Track",  "Dual mono"};
constexpr size_t TARGET_FIELD = 0;
constexpr size_t DUAL_MONO_FIELD = 7;

// The records one part holds for one file (every track), the verdict
// columns of each when the part has them, and which part.
struct Group {
    std::vector<ResultRecord> records;
    std::vector<std::vector<std::string>> verdicts;
    size_t part = 0;
    bool placed = false;  // in the order of the list given with --files-from
};

class MergeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The first six columns of a record, as csv_text writes them.
void append_first_columns(std::string& out, const ResultRecord& r) {
    append_csv_field(out, r.filename);
    out += ',';
    append_csv_field(out, r.filepath);
    for (const std::optional<double>& value :
         {r.values.integrated_lufs, r.values.true_peak, r.values.lra}) {
        out += ',';
        if (value) out += csv_number(*value);
    }
    out += ',';
    if (r.error) append_csv_field(out, *r.error);
}

// The lines the CSV gets for a file: two parts agree when these are equal.
// The verdict columns count only where both parts have them.
std::string lines_of(const Group& group, bool with_verdicts) {
    std::string text;
    for (size_t i = 0; i < group.records.size(); ++i) {
        append_first_columns(text, group.records[i]);
        if (with_verdicts)
            for (const std::string& field : group.verdicts[i]) {
                text += ',';
                append_csv_field(text, field);
            }
        text += "\r\n";
    }
    return text;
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

// One record of a CSV and the line of the file it starts on.
struct Row {
    size_t line = 0;
    std::vector<std::string> fields;
};

// The records of a CSV as csv_text writes it: quoted where needed, line
// breaks inside quotes kept. A record ends in CR LF, or in LF alone as an
// editor or a tool on the way may have left it.
std::vector<Row> parse_csv(std::string_view text) {
    std::vector<Row> rows;
    Row row;
    std::string field;
    size_t i = 0;
    size_t line = 1;
    bool any = false;
    row.line = line;
    const auto end_record = [&](size_t length) {
        row.fields.push_back(std::move(field));
        field.clear();
        rows.push_back(std::move(row));
        row = Row{};
        any = false;
        i += length;
        row.line = ++line;
    };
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
                if (text[i] == '\n') ++line;
                field += text[i++];
            }
            any = true;
        } else if (c == ',') {
            row.fields.push_back(std::move(field));
            field.clear();
            any = true;
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            end_record(2);
        } else if (c == '\n') {
            end_record(1);
        } else {
            field += c;
            any = true;
            ++i;
        }
    }
    if (any) throw MergeError("its last line has no line end (cut short?)");
    return rows;
}

// A value of the CSV: empty for none, else a finite number, as the meter
// gives no other (a hand-edited "nan" or "inf" would pass into the CSV and
// every verdict read from it).
std::optional<double> parse_value(const std::string& text, size_t line) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end || !std::isfinite(value))
        throw MergeError("line " + std::to_string(line) + ": '" + text +
                         "' is no value (a finite number, or nothing)");
    return value;
}

// A CSV part: its records grouped by file path in their order, and what it
// says of how they were measured and judged.
struct CsvPart {
    std::vector<std::pair<std::string, Group>> groups;
    bool verdicts = false;              // it has the verdict columns
    std::optional<std::string> target;  // the target its rows were judged against
    bool dual_mono = false;             // a row says it was measured with dual mono
};

CsvPart csv_part(const std::string& text) {
    if (!text.starts_with(uni::BYTE_ORDER_MARK))
        throw MergeError("it is no CSV written by quellaro-scan (no byte-order mark)");
    const std::vector<Row> rows =
        parse_csv(std::string_view(text).substr(uni::BYTE_ORDER_MARK.size()));
    if (rows.empty()) throw MergeError("it has no header");
    const std::vector<std::string>& header = rows.front().fields;
    const auto column_of = [&](std::string_view name) -> std::optional<size_t> {
        const auto at = std::find(header.begin(), header.end(), name);
        if (at == header.end()) return std::nullopt;
        return static_cast<size_t>(at - header.begin());
    };
    std::vector<size_t> column;
    for (const char* name : {"File Name", "File Path", "LUFS", "TP", "LRA", "Error"}) {
        const std::optional<size_t> at = column_of(name);
        if (!at)
            throw MergeError(std::string("it is no CSV written by quellaro-scan (no column ") +
                             name + ")");
        column.push_back(*at);
    }
    CsvPart part;
    std::vector<size_t> verdict_column;
    for (std::string_view name : VERDICT_COLUMNS)
        if (const std::optional<size_t> at = column_of(name)) verdict_column.push_back(*at);
    part.verdicts = verdict_column.size() == VERDICT_COLUMNS.size();
    size_t target_line = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
        const std::vector<std::string>& row = rows[r].fields;
        const size_t line = rows[r].line;
        if (row.size() != header.size())
            throw MergeError("line " + std::to_string(line) + " has " + std::to_string(row.size()) +
                             " fields, the header " + std::to_string(header.size()));
        ResultRecord record(
            row[column[0]], row[column[1]], parse_value(row[column[2]], line),
            parse_value(row[column[3]], line), parse_value(row[column[4]], line),
            row[column[5]].empty() ? std::nullopt : std::optional<std::string>(row[column[5]]));
        if (part.groups.empty() || part.groups.back().first != record.filepath)
            part.groups.emplace_back(record.filepath, Group{});
        Group& group = part.groups.back().second;
        group.records.push_back(std::move(record));
        if (!part.verdicts) continue;
        std::vector<std::string> verdicts;
        for (size_t c : verdict_column) verdicts.push_back(row[c]);
        // Max momentary, Max short-term and Length hold values too.
        for (size_t v = 3; v <= 5; ++v) parse_value(verdicts[v], line);
        const std::string& target = verdicts[TARGET_FIELD];
        if (!part.target) {
            part.target = target;
            target_line = line;
        } else if (*part.target != target) {
            throw MergeError("its rows were judged against different targets: " + *part.target +
                             " (line " + std::to_string(target_line) + ") and " + target +
                             " (line " + std::to_string(line) + ")");
        }
        if (verdicts[DUAL_MONO_FIELD] == "yes") part.dual_mono = true;
        group.verdicts.push_back(std::move(verdicts));
    }
    return part;
}

// How a settings key reads in a message.
std::string settings_words(const std::string& key) {
    MeasureOptions dual;
    dual.dual_mono = true;
    if (key == settings_key(MeasureOptions{})) return "measured without dual mono";
    if (key == settings_key(dual)) return "measured with dual mono";
    std::string words = "meter settings " + key;
    std::replace(words.begin(), words.end(), '\n', ';');
    return words;
}

// A value read from a database that no meter gives.
void check_finite(const std::vector<ResultRecord>& records) {
    for (const ResultRecord& r : records)
        for (const std::optional<double>& value :
             {r.values.integrated_lufs, r.values.true_peak, r.values.lra, r.max_momentary,
              r.max_short_term, r.length_seconds})
            if (value && !std::isfinite(*value))
                throw MergeError("it holds a value that is no finite number for " + r.filepath);
}

}  // namespace

int merge_parts(const ResolvedRun& run, void (*say)(std::string_view line)) {
    const std::vector<std::string>& parts = run.paths;
    std::map<std::string, Group> files;
    // A part's meter settings are known from a database's keys, or from a
    // CSV row that says "Dual mono = yes"; a CSV without one cannot tell.
    // Such a part may join parts of the default settings (what a plain run
    // measures) but cannot be proven equal to any other.
    const std::string plain_key = settings_key(MeasureOptions{});
    MeasureOptions dual;
    dual.dual_mono = true;
    const std::string dual_key = settings_key(dual);
    struct Seen {
        std::string what;  // a settings key, or a target's name
        size_t part = 0;
    };
    std::optional<Seen> known_settings;
    std::optional<size_t> unknown_settings;
    std::optional<Seen> judged;
    std::optional<size_t> without_verdicts;
    const auto cannot_tell = [&](size_t unknown, size_t known, const std::string& key) {
        const auto [first, second] = std::minmax(unknown, known);
        return MergeError("cannot tell whether the parts " + parts[first] + " and " +
                          parts[second] + " share their meter settings: " + parts[unknown] +
                          " does not record them (a CSV without a \"Dual mono\" yes), " +
                          parts[known] + " holds results " + settings_words(key));
    };
    const auto settle = [&](size_t p, const std::optional<std::string>& key) {
        if (!key) {
            if (known_settings && known_settings->what != plain_key)
                throw cannot_tell(p, known_settings->part, known_settings->what);
            if (!unknown_settings) unknown_settings = p;
            return;
        }
        if (known_settings && known_settings->what != *key)
            throw MergeError("the parts hold results of different meter settings: " +
                             parts[known_settings->part] + " (" +
                             settings_words(known_settings->what) + ") and " + parts[p] + " (" +
                             settings_words(*key) + ")");
        if (*key != plain_key && unknown_settings) throw cannot_tell(*unknown_settings, p, *key);
        if (!known_settings) known_settings = Seen{*key, p};
    };
    const auto take = [&](size_t part, std::string path, Group group) {
        group.part = part;
        const auto at = files.find(path);
        if (at == files.end()) {
            files.emplace(std::move(path), std::move(group));
            return;
        }
        // An exact duplicate (a share run twice, a database and its CSV)
        // drops out; two different results for one file are a conflict only
        // the user can settle.
        const bool both_judged = !at->second.verdicts.empty() && !group.verdicts.empty();
        if (lines_of(at->second, both_judged) != lines_of(group, both_judged))
            throw MergeError("the parts disagree about " + at->first + ": " +
                             parts[at->second.part] + " and " + parts[part]);
    };
    try {
        for (size_t p = 0; p < parts.size(); ++p) {
            const std::string& part = parts[p];
            if (!is_regular_file_path(part)) throw MergeError("no such part: " + part);
            if (file_start(part) == FileStart::sqlite) {
                ResultsDb db(part, ResultsDb::Mode::read_only);
                const std::vector<std::string> keys = db.settings_keys();
                if (keys.size() > 1)
                    throw MergeError("the parts hold results of different meter settings: " + part +
                                     " holds both (" + settings_words(keys[0]) + ") and (" +
                                     settings_words(keys[1]) + ")");
                // An empty database holds nothing to compare.
                if (!keys.empty()) settle(p, keys.front());
                if (!without_verdicts) without_verdicts = p;
                db.for_each([&](StoredFile&& file) {
                    try {
                        check_finite(file.records);
                    } catch (const MergeError& e) {
                        throw MergeError("the part " + part + " cannot be read: " + e.what());
                    }
                    take(p, std::move(file.path), Group{std::move(file.records), {}, p});
                });
            } else {
                const std::optional<std::string> text = read_whole(part);
                if (!text) throw MergeError("cannot read the part " + part);
                CsvPart csv;
                try {
                    csv = csv_part(*text);
                } catch (const MergeError& e) {
                    throw MergeError("the part " + part + " cannot be read: " + e.what());
                }
                // A CSV of no records, like an empty database, has nothing
                // to compare.
                if (!csv.groups.empty())
                    settle(p, csv.dual_mono ? std::optional<std::string>(dual_key) : std::nullopt);
                if (!csv.verdicts && !without_verdicts) without_verdicts = p;
                if (csv.target) {
                    if (judged && judged->what != *csv.target)
                        throw MergeError("the parts were judged against different targets: " +
                                         parts[judged->part] + " (" + judged->what + ") and " +
                                         part + " (" + *csv.target + ")");
                    if (!judged) judged = Seen{*csv.target, p};
                }
                for (auto& [path, group] : csv.groups) take(p, std::move(path), std::move(group));
            }
        }
    } catch (const MergeError& e) {
        say("quellaro-scan: " + std::string(e.what()));
        return EXIT_USAGE;
    } catch (const ResultsDbError& e) {
        say("quellaro-scan: " + std::string(e.what()));
        return EXIT_USAGE;
    }
    // The verdict columns are kept when every part has them; one part
    // without them leaves them out, and says so.
    const bool with_verdicts = !without_verdicts;
    if (without_verdicts && judged)
        say("quellaro-scan: the CSV has no verdict columns: " + parts[*without_verdicts] +
            " holds none");

    // The order one run would have had.
    std::vector<std::string> order;
    size_t missing = 0;
    if (run.files_from) {
        ArchiveIntake intake(run.recursive, std::nullopt);
        if (std::optional<std::string> failure =
                read_name_list(*run.files_from, run.null_separated,
                               [&](std::string&& name) { intake.add(std::move(name)); })) {
            say("quellaro-scan: cannot read the list " + *run.files_from + ": " + *failure);
            return EXIT_USAGE;
        }
        ArchivePlan plan = intake.finish();
        for (std::string& path : plan.queue) {
            const auto at = files.find(path);
            if (at == files.end()) {
                say("quellaro-scan: no result for: " + path);
                ++missing;
                continue;
            }
            at->second.placed = true;
            order.push_back(std::move(path));
        }
        // A folder a share could not list is no input of the list, but its
        // record goes where its name sorts, as in that share's own CSV.
        const auto key_of = [](const std::string& path) { return name_order_key(path); };
        for (auto& [path, group] : files) {
            if (group.placed) continue;
            const bool folder =
                std::all_of(group.records.begin(), group.records.end(), [](const ResultRecord& r) {
                    return r.error && *r.error == TEXT_CANNOT_READ_FOLDER;
                });
            if (!folder) continue;
            const std::string key = key_of(path);
            order.insert(std::upper_bound(order.begin(), order.end(), key,
                                          [&](const std::string& k, const std::string& p) {
                                              return k < key_of(p);
                                          }),
                         path);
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
    // The header alone, with or without the verdict columns.
    std::string text = with_verdicts ? csv_text_with_verdicts({}, default_target()) : csv_text({});
    size_t failed = 0;
    for (const std::string& path : order) {
        const Group& group = files[path];
        text += lines_of(group, with_verdicts);
        if (std::any_of(group.records.begin(), group.records.end(),
                        [](const ResultRecord& r) { return r.error.has_value(); }))
            ++failed;
    }
    // The status says that something failed; this says what.
    if (failed > 0)
        say("quellaro-scan: " + std::to_string(failed) + " of " + std::to_string(order.size()) +
            " " + std::string(file_word(static_cast<long long>(order.size()))) +
            " could not be measured (their Error column says why)");
    if (missing > 0)
        say("quellaro-scan: " + std::to_string(missing) + " of the listed files have no result");
    const bool any_failed = failed > 0 || missing > 0;

    // Never over a part.
    std::vector<InputFile> protect;
    for (const std::string& part : parts)
        if (std::optional<FileIdentity> identity = file_identity(part))
            protect.push_back({part, *identity});
    std::optional<std::string> failure;
    if (run.output) {
        CsvOutput output(*run.output, WriteMode::wait, protect);
        failure = output.failure() ? output.failure() : output.write_text(text);
        if (failure && output.refused_input()) {
            say("quellaro-scan: " + *failure);
            return EXIT_USAGE;
        }
    } else {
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
