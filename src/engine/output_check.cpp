#include "engine/output_check.hpp"

#include <filesystem>
#include <string_view>

#include "base/paths.hpp"
#include "base/unicode.hpp"

namespace quellaro {

namespace {

// Where a name finally leads, its symbolic links followed as SQLite and the
// CSV's writer follow them: the folder that holds that file, and its name
// there. Nothing when it cannot be told.
struct FinalPlace {
    FileIdentity folder;
    std::string name;
};

// Windows' names ignore case.
std::string as_compared(std::string name) {
#ifdef _WIN32
    return uni::to_lower(name);
#else
    return name;
#endif
}

std::optional<FinalPlace> final_place(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path place = path_from_utf8(path);
    std::error_code ec;
    for (int hops = 0; fs::is_symlink(fs::symlink_status(place, ec)); ++hops) {
        if (hops >= 40) return std::nullopt;
        const fs::path link = fs::read_symlink(place, ec);
        if (ec) return std::nullopt;
        place = link.is_absolute() ? link : place.parent_path() / link;
    }
    fs::path folder = place.parent_path();
    if (folder.empty()) folder = ".";
    const std::optional<FileIdentity> identity = file_identity(utf8_from_path(folder));
    if (!identity) return std::nullopt;
    return FinalPlace{*identity, as_compared(utf8_from_path(place.filename()))};
}

// The input file standard output writes to, if any.
std::optional<std::string> input_under_standard_output(const std::vector<InputFile>& inputs) {
    const std::optional<FileIdentity> written = standard_output_identity();
    if (!written) return std::nullopt;
    for (const InputFile& input : inputs)
        if (input.identity == *written) return input.path;
    return std::nullopt;
}

// The database is no input, and the CSV must land neither on it nor on the
// files SQLite keeps beside it (its log, which SQLite removes when it
// closes the database, and its shared memory).
std::optional<std::string> database_refusal(const std::string& db_path,
                                            const std::optional<std::string>& csv,
                                            const std::vector<InputFile>& inputs) {
    if (const std::optional<FileIdentity> db = file_identity(db_path))
        for (const InputFile& input : inputs)
            if (input.identity == *db)
                return "the results database would overwrite an input file: " + input.path;
    if (!csv) return std::nullopt;
    const std::string& out = *csv;
    const std::optional<FileIdentity> output = file_identity(out);
    const std::optional<FinalPlace> out_place = final_place(out);
    const std::optional<FinalPlace> db_place = final_place(db_path);
    for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string beside = db_path + std::string(suffix);
        bool same = output && output == file_identity(beside);
        if (!same && out_place && db_place)
            same = out_place->folder == db_place->folder &&
                   out_place->name == as_compared(db_place->name + std::string(suffix));
        if (same)
            return suffix.empty() ? "the CSV would overwrite the results database: " + out
                                  : "the CSV would overwrite a file the results database "
                                    "keeps beside it: " +
                                        out;
    }
    return std::nullopt;
}

}  // namespace

std::vector<FileIdentity> output_identities(const RunOutputs& outputs) {
    std::vector<FileIdentity> identities;
    if (outputs.csv)
        if (std::optional<FileIdentity> identity = file_identity(*outputs.csv))
            identities.push_back(*identity);
    if (outputs.database)
        if (std::optional<FileIdentity> identity = file_identity(*outputs.database))
            identities.push_back(*identity);
    if (std::optional<FileIdentity> identity = standard_output_identity())
        identities.push_back(*identity);
    return identities;
}

std::optional<std::string> output_refusal(const RunOutputs& outputs,
                                          const std::vector<InputFile>& inputs) {
    if (outputs.database)
        if (std::optional<std::string> refusal =
                database_refusal(*outputs.database, outputs.csv, inputs))
            return refusal;
    if (!outputs.csv)
        if (std::optional<std::string> input = input_under_standard_output(inputs))
            return "the CSV would overwrite an input file: " + *input;
    return std::nullopt;
}

std::vector<FileIdentity> protected_from_curves(const std::vector<InputFile>& inputs,
                                                const std::vector<FileIdentity>& csv) {
    std::vector<FileIdentity> protected_files;
    for (const InputFile& input : inputs) protected_files.push_back(input.identity);
    protected_files.insert(protected_files.end(), csv.begin(), csv.end());
    if (std::optional<FileIdentity> identity = standard_output_identity())
        protected_files.push_back(*identity);
    return protected_files;
}

}  // namespace quellaro
