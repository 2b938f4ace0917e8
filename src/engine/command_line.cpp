#include "engine/command_line.hpp"

#include <charconv>
#include <utility>

#include "engine/targets.hpp"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "base/paths.hpp"
#endif

namespace quellaro {

#ifndef QUELLARO_VERSION
#define QUELLARO_VERSION "unknown"
#endif

namespace {

constexpr std::string_view WINDOW_USAGE =
    "Usage: quellaro [--jobs N] [--target NAME] [PATH...]\n"
    "Measures the loudness of audio and video files in a window.\n"
    "Files and folders given as PATH are measured as if dropped onto the window.\n"
    "\n"
    "  -j, --jobs N       measure up to N files at once (default: one per logical processor)\n"
    "      --target NAME  judge the files against this delivery target for this run,\n"
    "                     leaving the remembered one as it is (NAME: a key that\n"
    "                     quellaro-scan --list-targets shows; custom for the\n"
    "                     remembered custom values, or custom:FIELD=N,...)\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n";

constexpr std::string_view SCAN_USAGE =
    "Usage: quellaro-scan [-o FILE.csv] [--jobs N] [--curves DIR] PATH...\n"
    "       quellaro-scan --target NAME [--check] [OPTION...] PATH...\n"
    "       quellaro-scan [--json FILE] [--report FILE.html] [OPTION...] PATH...\n"
    "       quellaro-scan --list-targets\n"
    "Measures the loudness of audio and video files and writes the results as CSV.\n"
    "A folder contributes the files directly inside it.\n"
    "\n"
    "  -o, --output FILE  write the CSV to FILE (\"-\", the default: standard output)\n"
    "  -j, --jobs N       measure up to N files at once (default: one per logical processor)\n"
    "      --curves DIR   also write each measured file's loudness over time to DIR,\n"
    "                     as NAME.csv (created when missing)\n"
    "      --json FILE    also write the records as JSON Lines, an object per\n"
    "                     track with the verdict's fields and the audio's format\n"
    "                     (\"-\": standard output, where the CSV then goes only\n"
    "                     with -o -)\n"
    "      --report FILE  also write a report as one HTML page: the target, a\n"
    "                     summary, and per track its values, limits, verdict and\n"
    "                     loudness graph, ready to print (\"-\": standard output)\n"
    "      --target NAME  judge each file against a delivery target and write the CSV\n"
    "                     with verdicts: the same six columns, then Target, Verdict,\n"
    "                     Reason, Max momentary, Max short-term, Length, Track and\n"
    "                     Dual mono (NAME: a key from --list-targets, or\n"
    "                     custom:FIELD=N,...)\n"
    "      --check        exit with status 3 when a measured file fails its target\n"
    "                     (the default target unless --target names another), 1\n"
    "                     when a file named to be checked is not measured.\n"
    "                     Values are judged as ffmpeg's meter prints them, to one\n"
    "                     decimal, as a meter's display is read: -22.46 LUFS\n"
    "                     prints -22.5 and passes -23 +/- 0.5 LU, and a true peak\n"
    "                     of -0.96 dBTP prints -1.0 and passes at most -1 dBTP.\n"
    "      --list-targets show the delivery targets and their rules, and exit\n"
    "      --dual-mono    measure mono tracks as two loudspeakers play them (+3 LU)\n"
    "      --correct DIR  write a corrected copy of each file that fails its target\n"
    "                     (the default target unless --target names another) into\n"
    "                     DIR, under the file's own name: one gain per audio track,\n"
    "                     everything else kept; each copy is measured, and takes\n"
    "                     its name only when every track passes. The CSV with\n"
    "                     verdicts then adds Gain, Corrected integrated, Corrected\n"
    "                     true peak, Corrected verdict, Correction and Copy.\n"
    "      --limit        with --correct: where the gain would lift the true peak\n"
    "                     over the ceiling, a true-peak limiter after the full gain\n"
    "                     (without it the gain stops with the true peak at the\n"
    "                     ceiling)\n"
    "      --correct-all  with --correct: every file to the target's centre,\n"
    "                     passing or not\n"
    "      --overwrite    with --correct: replace a file of the copy's name in DIR\n"
    "                     (never an input; without it such a file is left alone)\n"
    "      --keep-failed  with --correct: keep a copy that does not pass (without\n"
    "                     it such a copy is removed)\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "%ARCHIVE%"
    "\n"
    "Exit status: 0 every file measured (and with --check, every one passing),\n"
    "1 some file could not be measured, a folder not read (its record says\n"
    "\"Cannot read folder\"; the rest is measured), with --check a file named on\n"
    "the command line not measured (not a supported file), a curve not\n"
    "written, or with --correct a file not corrected (whatever the verdicts: 1\n"
    "comes before 3), 2 usage error or the CSV could not be written,\n"
    "3 with --check: every file measured and at least one fails its target,\n"
    "130 interrupted.\n";

CommandLine usage_error(std::string_view program, std::string_view problem,
                        std::string_view usage) {
    CommandLine line;
    line.action = CommandLine::Action::Usage;
    line.text = std::string(program) + ": " + std::string(problem) + "\n" + std::string(usage);
    return line;
}

std::optional<unsigned> parse_jobs(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value < 1 || value > MAX_JOBS)
        return std::nullopt;
    return value;
}

// Both programs share the option syntax: "--name value", "--name=value",
// "-x value", "-xvalue", "--" ending the options, and a lone "-" being a path.
CommandLine parse(std::string_view program, std::string_view usage, bool with_output,
                  const std::vector<std::string>& args, const TargetReader& read_target) {
    CommandLine line;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            line.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (!arg.starts_with("--") && arg.size() > 2 &&
                   (arg[1] == 'j' || (with_output && arg[1] == 'o'))) {
            // "-j2", "-oout.csv": a short option's value may follow at once.
            name = arg.substr(0, 2);
            value = arg.substr(2);
        }
        if (name == "-h" || name == "--help") {
            line.action = CommandLine::Action::Help;
            line.text = std::string(usage);
            return line;
        }
        if (name == "--version") {
            line.action = CommandLine::Action::Version;
            line.text = version_text(program) + "\n";
            return line;
        }
        if (with_output && name == "--list-targets" && !value) {
            // Printed and done, as --help is.
            line.action = CommandLine::Action::Help;
            line.list_targets = true;
            line.text = target_table_text();
            return line;
        }
        if (with_output && name == "--check" && !value) {
            line.check = true;
            continue;
        }
        if (with_output && name == "--dual-mono" && !value) {
            line.dual_mono = true;
            continue;
        }
        if (with_output && !value &&
            (name == "--limit" || name == "--correct-all" || name == "--overwrite" ||
             name == "--keep-failed")) {
            (name == "--limit"         ? line.limit
             : name == "--correct-all" ? line.correct_all
             : name == "--overwrite"   ? line.overwrite
                                       : line.keep_failed) = true;
            continue;
        }
        if (with_output && is_archive_option(name)) {
            if (!value && archive_option_takes_value(name)) {
                if (i + 1 >= args.size())
                    return usage_error(program, "option '" + name + "' needs a value", usage);
                value = args[++i];
            }
            if (std::optional<std::string> problem = set_archive_option(name, value, line.archive))
                return usage_error(program, *problem, usage);
            continue;
        }
        const bool is_jobs = name == "-j" || name == "--jobs";
        const bool is_output = with_output && (name == "-o" || name == "--output");
        const bool is_curves = with_output && name == "--curves";
        const bool is_json = with_output && name == "--json";
        const bool is_report = with_output && name == "--report";
        const bool is_target = name == "--target";
        const bool is_correct = with_output && name == "--correct";
        if (!is_jobs && !is_output && !is_curves && !is_json && !is_report && !is_target &&
            !is_correct)
            return usage_error(program, "unknown option '" + arg + "'", usage);
        // Two targets for one output are a mistake in the command, not a
        // choice: the last one winning would leave the first as it was,
        // unnoticed. So are two delivery targets for one verdict.
        if ((is_output && line.output) || (is_curves && line.curves) || (is_json && line.json) ||
            (is_report && line.report) || (is_target && line.target) ||
            (is_correct && line.correct))
            return usage_error(program, "option '" + name + "' may be given only once", usage);
        if (!value) {
            if (i + 1 >= args.size())
                return usage_error(program, "option '" + name + "' needs a value", usage);
            value = args[++i];
        }
        if (is_jobs) {
            const std::optional<unsigned> jobs = parse_jobs(*value);
            if (!jobs)
                return usage_error(program,
                                   "--jobs needs a whole number from 1 to " +
                                       std::to_string(MAX_JOBS) + ", not '" + *value + "'",
                                   usage);
            line.jobs = *jobs;
        } else if (is_json || is_report) {
            if (value->empty())
                return usage_error(program, name + " needs a file name (\"-\": standard output)",
                                   usage);
            (is_json ? line.json : line.report) = *value;
        } else if (is_correct) {
            if (value->empty()) return usage_error(program, "--correct needs a folder", usage);
            line.correct = *value;
        } else if (is_curves) {
            if (value->empty()) return usage_error(program, "--curves needs a folder", usage);
            line.curves = *value;
        } else if (is_target) {
            // --target's value: a built-in key, custom values, or (the
            // window alone, which remembers them) "custom".
            if (with_output || *value != CUSTOM_KEY) {
                ParsedTarget read = read_target(*value);
                if (!read.target) return usage_error(program, read.error, usage);
                line.target_read = std::move(read.target);
            }
            line.target = *value;
        } else {
            if (value->empty()) return usage_error(program, "-o needs a file name", usage);
            line.output = *value;
        }
    }
    return line;
}

// The scanner's usage with the archive options in their place.
std::string scan_usage() {
    std::string usage(SCAN_USAGE);
    const std::string_view mark = "%ARCHIVE%";
    usage.replace(usage.find(mark), mark.size(), ARCHIVE_USAGE);
    return usage;
}

// "merge [-o FILE.csv] [--files-from LIST [-0] [-r]] PART...": the scanner's
// syntax, with only the options that say where the CSV goes and which
// inputs the parts should cover.
CommandLine parse_merge(const std::string& usage, const std::vector<std::string>& args,
                        const TargetReader& read_target) {
    CommandLine line = parse("quellaro-scan", usage, true,
                             std::vector<std::string>(args.begin() + 1, args.end()), read_target);
    if (line.action != CommandLine::Action::Run) return line;
    const ArchiveOptions& a = line.archive;
    if (line.jobs != 0 || line.curves || line.json || line.report || line.correct || a.db ||
        a.shard || a.shard_from_env || a.retry_failed || a.verify_content)
        return usage_error(
            "quellaro-scan",
            "merge takes only -o, --files-from, -0 and --recursive besides its parts", usage);
    if (line.paths.empty()) return usage_error("quellaro-scan", "merge needs its parts", usage);
    line.archive.merge = true;
    return line;
}

}  // namespace

CommandLine parse_window_command_line(const std::vector<std::string>& args,
                                      const TargetReader& read_target) {
    return parse("quellaro", WINDOW_USAGE, false, args, read_target);
}

CommandLine parse_scan_command_line(const std::vector<std::string>& args,
                                    const TargetReader& read_target) {
    const std::string usage = scan_usage();
    if (!args.empty() && args.front() == "merge") return parse_merge(usage, args, read_target);
    CommandLine line = parse("quellaro-scan", usage, true, args, read_target);
    if (line.action == CommandLine::Action::Run && line.paths.empty() && !line.archive.files_from)
        return usage_error("quellaro-scan", "no file or folder given", usage);
    if (line.action == CommandLine::Action::Run && !line.correct &&
        (line.limit || line.correct_all || line.overwrite || line.keep_failed))
        return usage_error("quellaro-scan",
                           "--limit, --correct-all, --overwrite and --keep-failed need --correct",
                           usage);
    return line;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return args;
    for (int i = 1; i < count; ++i) args.push_back(utf8_from_path(std::filesystem::path(wide[i])));
    LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

std::string version_text(std::string_view program) {
    return std::string(program) + " " + QUELLARO_VERSION;
}

}  // namespace quellaro
