#include "engine/archive_options.hpp"

#include <array>
#include <charconv>

namespace quellaro {

namespace {

constexpr std::array<std::string_view, 3> VALUED = {"--db", "--files-from", "--shard"};
constexpr std::array<std::string_view, 7> FLAGS = {
    "-0", "--null", "--recursive", "-r", "--retry-failed", "--shard-from-env", "--verify-content"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

std::optional<unsigned> whole_number(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

const std::string_view SHARD_VARIABLES =
    "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_STEP and SLURM_ARRAY_TASK_COUNT";

const std::string_view ARCHIVE_USAGE =
    "Archives:\n"
    "      --db FILE          keep every result in the SQLite database FILE (made when\n"
    "                         missing); a file already measured there, unchanged and\n"
    "                         with the same meter settings, is not measured again;\n"
    "                         with --curves it keeps each file's loudness history\n"
    "                         too, and every file's curve is written from it\n"
    "      --retry-failed     with --db, measure again the files that failed for good\n"
    "                         (broken or too short) in an earlier run\n"
    "      --verify-content   with --db, keep a hash of each file's bytes (XXH3) and\n"
    "                         trust a stored result only while the file still hashes\n"
    "                         the same; without it, a file replaced by another of the\n"
    "                         same size and modification time keeps its stored result\n"
    "      --files-from LIST  also take the paths in LIST, one a line (\"-\": standard\n"
    "                         input); blank lines are passed over\n"
    "  -0, --null             the names in LIST end in a NUL byte, not a line break\n"
    "  -r, --recursive        a folder gives every file below it, not only those\n"
    "                         directly inside it\n"
    "      --shard K/N        measure only share K of N (K from 1 to N); every machine\n"
    "                         given the same inputs takes the same share of them\n"
    "      --shard-from-env   the share from a Slurm job array: needs\n"
    "                         SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN,\n"
    "                         SLURM_ARRAY_TASK_STEP and SLURM_ARRAY_TASK_COUNT (and\n"
    "                         SLURM_ARRAY_TASK_MAX, when set, to agree with them)\n"
    "\n"
    "quellaro-scan merge [-o FILE.csv] [--files-from LIST [-0] [-r]] PART...\n"
    "  joins the databases and CSV files of several shares into one CSV, in the\n"
    "  order one run would have written; with --files-from, names every input\n"
    "  without a result (exit status 1). Parts of other meter settings or other\n"
    "  targets are refused, and so is a plain CSV (whose settings are unknown)\n"
    "  beside a part measured with --dual-mono; the verdict columns are kept when\n"
    "  every part has them.\n";

bool is_archive_option(std::string_view name) {
    return among(VALUED, name) || among(FLAGS, name);
}

bool archive_option_takes_value(std::string_view name) {
    return among(VALUED, name);
}

std::optional<Shard> parse_shard(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<unsigned> index = whole_number(text.substr(0, slash));
    const std::optional<unsigned> count = whole_number(text.substr(slash + 1));
    if (!index || !count || *count < 1 || *index < 1 || *index > *count) return std::nullopt;
    return Shard{*index, *count};
}

std::optional<std::string> set_archive_option(std::string_view name,
                                              const std::optional<std::string>& value,
                                              ArchiveOptions& options) {
    const std::string written(name);
    if (archive_option_takes_value(name)) {
        if (!value) return "option '" + written + "' needs a value";
    } else if (value) {
        return "option '" + written + "' takes no value";
    }
    // Given twice, the second would silently win over the first.
    const auto once = [&](bool already) -> std::optional<std::string> {
        if (already) return "option '" + written + "' may be given only once";
        return std::nullopt;
    };
    if (name == "--db") {
        if (auto problem = once(options.db.has_value())) return problem;
        if (value->empty()) return std::string("--db needs a file name");
        options.db = *value;
    } else if (name == "--files-from") {
        if (auto problem = once(options.files_from.has_value())) return problem;
        if (value->empty())
            return std::string("--files-from needs a file name (\"-\": standard input)");
        options.files_from = *value;
    } else if (name == "--shard") {
        if (auto problem = once(options.shard.has_value() || options.shard_from_env))
            return problem;
        options.shard = parse_shard(*value);
        if (!options.shard)
            return "--shard needs K/N, two whole numbers with 1 <= K <= N, not '" + *value + "'";
    } else if (name == "--shard-from-env") {
        if (options.shard) return std::string("--shard and --shard-from-env exclude each other");
        options.shard_from_env = true;
    } else if (name == "-0" || name == "--null") {
        options.null_separated = true;
    } else if (name == "-r" || name == "--recursive") {
        options.recursive = true;
    } else if (name == "--retry-failed") {
        options.retry_failed = true;
    } else if (name == "--verify-content") {
        options.verify_content = true;
    }
    return std::nullopt;
}

ShardFromEnvironment shard_from_environment(const EnvironmentLookup& environment) {
    ShardFromEnvironment out;
    // Slurm sets all of these in every task of an array; one missing means
    // another scheduler or a hand-made environment, where a guessed first id
    // or step would quietly give a task another task's share.
    const auto number = [&](const char* name, bool needed) -> std::optional<unsigned> {
        const std::optional<std::string> text = environment(name);
        if (!text || text->empty()) {
            if (needed)
                out.problem = std::string(name) +
                              " is not set (not a task of a Slurm job array?); needed: " +
                              std::string(SHARD_VARIABLES);
            return std::nullopt;
        }
        const std::optional<unsigned> value = whole_number(*text);
        if (!value) out.problem = std::string(name) + " is no whole number: '" + *text + "'";
        return value;
    };
    const std::optional<unsigned> id = number("SLURM_ARRAY_TASK_ID", true);
    if (!id) return out;
    const std::optional<unsigned> first = number("SLURM_ARRAY_TASK_MIN", true);
    if (!first) return out;
    const std::optional<unsigned> step = number("SLURM_ARRAY_TASK_STEP", true);
    if (!step) return out;
    const std::optional<unsigned> count = number("SLURM_ARRAY_TASK_COUNT", true);
    if (!count) return out;
    // The last id is not needed, but when given it must agree with the rest.
    const std::optional<unsigned> last = number("SLURM_ARRAY_TASK_MAX", false);
    if (!out.problem.empty()) return out;
    // An array such as 1,5,7 has no step that spaces it evenly: its ids do
    // not number the shares, and guessing would leave one out.
    const auto spans = [&](unsigned to) {
        return *step >= 1 && *count >= 1 && to >= *first && (to - *first) % *step == 0 &&
               (to - *first) / *step < *count;
    };
    if (!spans(*id) || (last && (!spans(*last) || (*last - *first) / *step + 1 != *count))) {
        out.problem = "task " + std::to_string(*id) + " does not fit an array of " +
                      std::to_string(*count) + " tasks from " + std::to_string(*first) +
                      (last ? " to " + std::to_string(*last) : std::string()) + " in steps of " +
                      std::to_string(*step) +
                      " (an array of evenly spaced ids is needed, or --shard K/N)";
        return out;
    }
    out.shard = Shard{(*id - *first) / *step + 1, *count};
    return out;
}

}  // namespace quellaro
