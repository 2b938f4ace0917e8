// quellaro-scan: the window's measurement without the window. Takes files and
// folders as a drop does, measures the supported ones and writes the CSV that
// Export CSV would write.
//
// Threads. The main thread parses the command line, resolves the run, takes
// the inputs in, opens the outputs, runs the batch (run_batch returns once
// every measurement has ended) and then reads the records back and writes
// the CSV and the curves. run_batch's measuring threads, up to the run's job
// count, each run one ffmpeg at a time; apart from their own measurement
// they touch only RunStore::before_measuring, which guards what it shares.
// The batch's callbacks (started, finished: the store and the progress) come
// from those threads, one at a time, as run_batch serializes them. The
// watcher (engine/ending_signals.hpp) alone takes SIGINT, SIGTERM and SIGHUP
// (on Windows the console's events, on a thread the system starts): it takes
// ending() and never lets go, discards the CSV's temporary file (open_output,
// under output_mutex), stops every child, which ends each measurement, and
// ends the program with 130. The main thread takes ending() once the batch
// is over; whichever comes first decides how the program ends. Standard
// error is written whole lines at a time, the progress's under err_mutex.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/paths.hpp"
#include "base/text_join.hpp"
#include "base/unicode.hpp"
#include "engine/archive_intake.hpp"
#include "engine/batch_rules.hpp"
#include "engine/batch_runner.hpp"
#include "engine/command_line.hpp"
#include "engine/correction.hpp"
#include "engine/csv.hpp"
#include "engine/csv_output.hpp"
#include "engine/drop_parse.hpp"
#include "engine/ending_signals.hpp"
#include "engine/job_count.hpp"
#include "engine/json_lines.hpp"
#include "engine/output_check.hpp"
#include "engine/records.hpp"
#include "engine/report_html.hpp"
#include "engine/resolved_run.hpp"
#include "engine/targets.hpp"
#include "engine/text_rules.hpp"
#include "measure/corrected_copy.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "scan/curves.hpp"
#include "scan/merge.hpp"
#include "scan/results_store.hpp"
#include "scan/run_store.hpp"

namespace quellaro {
namespace {

constexpr int EXIT_MEASURED = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_TARGET_FAILED = 3;
constexpr int EXIT_INTERRUPTED = 130;

// ---- standard error ------------------------------------------------------

bool stderr_is_terminal() {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

int terminal_columns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

std::mutex err_mutex;

// UTF-8 text to standard error. A Windows console takes UTF-16, whatever its
// code page; anything else gets the bytes.
void write_err(std::string_view text) {
#ifdef _WIN32
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = path_from_utf8(text).wstring();
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
#endif
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Progress on standard error: a line per handled file when it goes to a file
// or a pipe (a log reads well), one line rewritten in place on a terminal.
class Progress {
  public:
    Progress(const std::vector<std::string>& queue) : queue_(queue), live_(stderr_is_terminal()) {}

    void begin(int unsupported) {
        const std::string text =
            unsupported > 0 ? text_processing_first(queue_.size(), unsupported)
                            : "Processing " + std::to_string(queue_.size()) + " " +
                                  std::string(file_word(static_cast<long long>(queue_.size())));
        emit_line(text);
    }

    void started(size_t index) {
        std::lock_guard lock(err_mutex);
        current_ = index;
        if (live_) redraw();
    }

    // A file's records: one, or one per track; none for a stopped file.
    void finished(const std::vector<ResultRecord>& records) {
        if (records.empty()) return;
        std::lock_guard lock(err_mutex);
        ++done_;
        for (const ResultRecord& record : records) show(record);
    }

    void end(const std::string& text) { emit_line(text); }

    void emit_line(const std::string& text) {
        std::lock_guard lock(err_mutex);
        clear();
        write_err(terminal_safe(text) + "\n");
    }

  private:
    void show(const ResultRecord& record) {
        const std::string head =
            join_text({"(", std::to_string(done_), "/", std::to_string(queue_.size()), ") ",
                       record.filename, ": "});
        std::string outcome;
        if (record.error) {
            outcome = *record.error;
        } else {
            const Loudness& v = record.values;
            outcome = value(v.integrated_lufs) + " LUFS, " + value(v.true_peak) + " dBTP, " +
                      value(v.lra) + " LU";
        }
        // On a terminal only failures stay on screen; the line shows the rest.
        if (!live_ || record.error) {
            clear();
            write_err(terminal_safe(head + outcome) + "\n");
        }
        if (live_ && record.error && done_ < queue_.size()) redraw();
    }

    static std::string value(const std::optional<double>& v) {
        return v ? csv_number(*v) : std::string("N/A");
    }

    void clear() {
        if (!live_ || shown_ == 0) return;
        std::string blank(static_cast<size_t>(shown_) + 2, ' ');
        blank.front() = blank.back() = '\r';
        write_err(blank);
        shown_ = 0;
    }

    void redraw() {
        const int columns = terminal_columns() - 1;  // the last column would wrap
        const std::string text = terminal_safe(
            text_processing(current_ + 1, queue_.size(), base_name(queue_[current_])));
        const std::string shown = shorten_name(text, columns > 3 ? columns : 3);
        std::string line = "\r" + shown;
        const int width = get_display_width(shown);
        if (width < shown_) line += std::string(static_cast<size_t>(shown_ - width), ' ');
        write_err(line);
        shown_ = width;
    }

    const std::vector<std::string>& queue_;
    const bool live_;
    size_t current_ = 0;
    size_t done_ = 0;
    int shown_ = 0;  // columns of the live line now on screen
};

// ---- interruption ----------------------------------------------------------

// Whoever takes this first decides how the program ends: an interruption, or
// the scan writing its output. Neither lets go of it again. Without it, the
// children an interruption stops would read as failed files, and the scan
// could write its CSV and end with 1 before the interruption ends it.
std::mutex& ending() {
    static std::mutex m;
    return m;
}

// The outputs while their temporary files exist, so that an interruption
// takes those files away too; guarded, since the interruption comes on a
// thread of its own.
std::mutex output_mutex;
std::vector<CsvOutput*> open_outputs;

// Holds open_outputs for its lifetime.
class OutputRegistration {
  public:
    explicit OutputRegistration(std::vector<CsvOutput*> outputs) {
        std::lock_guard lock(output_mutex);
        open_outputs = std::move(outputs);
    }
    ~OutputRegistration() {
        std::lock_guard lock(output_mutex);
        open_outputs.clear();
    }
    OutputRegistration(const OutputRegistration&) = delete;
    OutputRegistration& operator=(const OutputRegistration&) = delete;
};

// Children run in their own process group, so a Ctrl-C at the terminal does
// not reach them: they are stopped here before the program goes.
[[noreturn]] void leave_interrupted() {
    ending().lock();
    {
        // The scan never writes once the interruption holds ending(), so
        // the output is ours to discard.
        std::lock_guard lock(output_mutex);
        for (CsvOutput* output : open_outputs) output->discard();
    }
    process::terminate_all_and_refuse_new();
    // With every ffmpeg gone, nothing writes the unverified copies any more.
    discard_unfinished_copies();
    write_err("\nquellaro-scan: interrupted\n");
    std::fflush(nullptr);
    std::_Exit(EXIT_INTERRUPTED);
}

void watch_for_interruption() {
    block_ending_signals();
    watch_ending_signals([](int) { leave_interrupted(); });
#ifdef _WIN32
    // CR LF is the CSV's own line end: standard output must not add a CR.
    _setmode(_fileno(stdout), _O_BINARY);
#else
    // A reader that went away is a write failure to report, not a silent end.
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

// ---- the scan --------------------------------------------------------------

// A line that may hold a name: its control characters, a line break
// included, never reach a terminal as they are.
void write_err_line(std::string_view text) {
    write_err(terminal_safe(text) + "\n");
}

// Text of several lines (the usage), each made safe alone.
void write_err_lines(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        write_err(terminal_safe(text.substr(0, end)) + "\n");
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

int usage_failure(const std::string& text) {
    write_err_line("quellaro-scan: " + text);
    return EXIT_USAGE;
}

// Text to its output, or to standard output when there is none; returns
// the failure's words, or nothing.
std::optional<std::string> write_output(CsvOutput* output, const std::string& text) {
    if (output) return output->write_text(text);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return std::string(std::strerror(errno));
    return std::nullopt;
}

// What the intake could not take: folders that could not be listed (each a
// failure of the run, recorded, while the rest goes on), and files named
// themselves that are not measured (a gate must not pass them unseen).
struct Unseen {
    std::vector<std::string> folders;
    std::vector<std::string> named;  // the first of them, when many
    size_t named_count = 0;
};

// The intake of a drop, except that a name which names nothing is a mistake
// on a command line, not a stray piece of a payload. Fills `dropped` and
// `inputs` (every file the scan reads, by identity: what the scan writes is
// held against these when it is opened and again when it takes its name);
// the exit status when the scan ends here.
std::optional<int> take_in(const ResolvedRun& run, DroppedFiles& dropped, Unseen& unseen,
                           std::vector<InputFile>& inputs) {
    for (const std::string& path : run.paths) {
        if (!is_directory_path(path) && !is_regular_file_path(path))
            return usage_failure("no such file or folder: " + path);
        if (is_regular_file_path(path) && !is_supported(path)) {
            unseen.named.push_back(path);
            ++unseen.named_count;
        }
    }
    dropped = collect_dropped_files(run.paths);
    unseen.folders = std::move(dropped.unreadable_folders);
    for (const std::string& file : dropped.files)
        if (std::optional<FileIdentity> identity = file_identity(file))
            inputs.push_back({file, *identity});
    return std::nullopt;
}

// The intake of an archive run: the run's paths (each must name something,
// as above), then the list's names (a name that names nothing gets its
// record), planned as they come and kept once, for one share when asked.
// Only the few inputs that the outputs could land on are kept for their
// protection, by identity: the outputs' own files as they are now.
std::optional<int> take_in_archive(const ResolvedRun& run, BatchPlan& plan, Unseen& unseen,
                                   std::vector<InputFile>& inputs) {
    for (const std::string& path : run.paths) {
        if (!is_directory_path(path) && !is_regular_file_path(path))
            return usage_failure("no such file or folder: " + path);
    }
    ArchiveIntake intake(run.recursive, run.shard);
    for (const std::string& path : run.paths) intake.add(path);
    if (run.files_from) {
        const std::string& list = *run.files_from;
        if (std::optional<std::string> failure = read_name_list(
                list, run.null_separated, [&](std::string&& name) { intake.add(std::move(name)); }))
            return usage_failure("cannot read the list " + list + ": " + *failure);
    }
    ArchivePlan archive = intake.finish();
    unseen.folders = std::move(archive.unreadable_folders);
    unseen.named = std::move(archive.unsupported_named);
    unseen.named_count = archive.unsupported_named_count;
    std::vector<FileIdentity> outputs = output_identities({run.output, run.database});
    for (const std::optional<std::string>& other : {run.json, run.report})
        if (other && *other != "-")
            if (std::optional<FileIdentity> identity = file_identity(*other))
                outputs.push_back(*identity);
    if (!outputs.empty())
        for (const std::string& file : archive.queue)
            if (std::optional<FileIdentity> identity = file_identity(file))
                for (const FileIdentity& output : outputs)
                    if (*identity == output) inputs.push_back({file, *identity});
    plan.queue = std::move(archive.queue);
    plan.unsupported = archive.unsupported;
    return std::nullopt;
}

// The files the run writes besides the curves: each opened before any
// measuring; empty for standard output (or, for the CSV, none at all).
struct Outputs {
    std::optional<CsvOutput> csv;
    std::optional<CsvOutput> json;
    std::optional<CsvOutput> report;

    std::vector<CsvOutput*> all() {
        std::vector<CsvOutput*> open;
        for (std::optional<CsvOutput>* o : {&csv, &json, &report})
            if (*o) open.push_back(&**o);
        return open;
    }
};

// Whether two named outputs are one file: the same identity, or the same
// name once made whole.
bool same_output(const std::string& a, const std::string& b) {
    const std::optional<FileIdentity> ia = file_identity(a);
    if (ia && ia == file_identity(b)) return true;
    std::error_code ec1, ec2;
    const std::filesystem::path pa = std::filesystem::weakly_canonical(path_from_utf8(a), ec1);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(path_from_utf8(b), ec2);
    return !ec1 && !ec2 && pa == pb;
}

// Refuses outputs that would land on an input or on each other, then opens
// each output's file now, so that a file that cannot take it is found
// before any measuring; a pipe or FIFO is then written as any program
// writes one, waiting for its reader. The exit status when the scan ends
// here.
std::optional<int> open_outputs_for(const ResolvedRun& run, const std::vector<InputFile>& inputs,
                                    Outputs& outputs) {
    struct Named {
        const std::optional<std::string>* path;
        std::optional<CsvOutput>* output;
        const char* option;
    };
    const Named named[] = {{&run.output, &outputs.csv, "-o"},
                           {&run.json, &outputs.json, "--json"},
                           {&run.report, &outputs.report, "--report"}};
    // Standard output is the CSV's unless it is another output's.
    const std::optional<std::string> csv =
        run.csv_to_stdout || run.output ? run.output : std::optional<std::string>("-");
    if (std::optional<std::string> refusal = output_refusal({csv, run.database}, inputs))
        return usage_failure(*refusal);
    for (size_t i = 0; i < std::size(named); ++i) {
        const std::optional<std::string>& path = *named[i].path;
        if (!path || *path == "-") continue;
        if (i > 0)
            if (std::optional<std::string> refusal = output_refusal({path, run.database}, inputs))
                return usage_failure(*refusal);
        for (size_t k = 0; k < i; ++k)
            if (*named[k].path && *named[k].path != "-" && same_output(**named[k].path, *path))
                return usage_failure(std::string(named[k].option) + " and " + named[i].option +
                                     " name the same file: " + *path);
        std::optional<CsvOutput>& output = *named[i].output;
        output.emplace(*path, WriteMode::wait, inputs);
        if (output->refused_input()) return usage_failure(*output->failure());
        if (output->failure()) {
            write_err_line("Export failed: " + *output->failure());
            return EXIT_USAGE;
        }
    }
    return std::nullopt;
}

// A curves folder that cannot take a file is found now, not after an hour
// of measuring: the exit status then.
std::optional<int> check_curves_folder(const ResolvedRun& run) {
    if (!run.curves) return std::nullopt;
    if (std::optional<std::string> failure = prepare_curves_folder(*run.curves))
        return usage_failure("cannot make the folder " + *run.curves + ": " + *failure);
    if (std::optional<std::string> failure = try_writing_into(*run.curves))
        return usage_failure("cannot write into the folder " + *run.curves + ": " + *failure);
    return std::nullopt;
}

// The folder --correct names, made when missing and tried with a file now,
// as the curves' is; refused when it holds an input, since each copy takes
// its original's name.
std::optional<int> check_correct_folder(const ResolvedRun& run,
                                        const std::vector<InputFile>& inputs) {
    if (!run.correct) return std::nullopt;
    const std::string& folder = *run.correct;
    if (std::optional<std::string> failure = prepare_curves_folder(folder))
        return usage_failure("cannot make the folder " + folder + ": " + *failure);
    if (std::optional<std::string> failure = try_writing_into(folder))
        return usage_failure("cannot write into the folder " + folder + ": " + *failure);
    const std::optional<FileIdentity> identity = file_identity(folder);
    for (const InputFile& input : inputs) {
        if (identity && is_folder_of(*identity, input.path))
            return usage_failure(
                "--correct " + folder +
                " holds input files, whose names the copies would take: " + input.path);
    }
    return std::nullopt;
}

// "Completed: 12 files (10 from the results database)", with the skipped
// unsupported ones as the window counts them.
std::string closing_text(size_t total, size_t from_db, int unsupported) {
    if (from_db == 0) return text_completed(total, unsupported);
    std::string text = text_completed(total, 0);
    text += " (";
    text += std::to_string(from_db);
    text += " from the results database";
    if (unsupported > 0) {
        text += ", skipped ";
        text += std::to_string(unsupported);
        text += " unsupported";
    }
    text += ')';
    return text;
}

// Files the database holds but measured all the same, and why.
void write_measured_again(const MeasuredAgain& again) {
    const auto say = [](size_t count, const char* why) {
        if (count == 0) return;
        write_err_line("quellaro-scan: " + std::to_string(count) + " " +
                       std::string(file_word(static_cast<long long>(count))) +
                       " measured again: " + why);
    };
    say(again.for_curves, "the results database holds no loudness curve for them");
    say(again.content_changed,
        "their content changed since they were stored (same size and modification time)");
    say(again.without_hash, "stored without a content hash to check them by");
}

struct Measured {
    std::vector<ResultRecord> records;  // in the queue's order
    // With --curves, per file of the queue: its curve, or one per track.
    std::vector<std::vector<CurveFile>> curves;
    bool any_failed = false;
    bool any_fails_target = false;   // a measured file fails the target
    bool any_not_corrected = false;  // with --correct
};

// A file's records, which lie side by side in the batch's order.
struct FileRecords {
    size_t first = 0;
    size_t count = 0;
};

// Whether a correction an earlier run kept answers this run's request: the
// same target, method and folder, for as many tracks, and either nothing to
// change or a copy still there as it was when it was proved. A file that
// could not be corrected is tried again: the folder's room or the encoders
// may have changed since.
bool stored_correction_holds(const StoredCorrection& stored, const std::string& request,
                             size_t tracks) {
    if (stored.request != request || stored.tracks.size() != tracks) return false;
    if (stored.state == CorrectionState::already_passing) return true;
    if (stored.state != CorrectionState::corrected || stored.tracks.front().copy.empty())
        return false;
    const std::optional<FileStamp> copy = file_stamp(stored.tracks.front().copy);
    return copy && copy->size == stored.copy_size && copy->mtime_ns == stored.copy_mtime_ns;
}

// What the database keeps of a file's correction.
StoredCorrection correction_to_keep(const std::string& request, const FileCorrection& outcome) {
    StoredCorrection kept;
    kept.request = request;
    kept.state = outcome.state;
    kept.tracks = outcome.tracks;
    if (!outcome.tracks.empty() && !outcome.tracks.front().copy.empty()) {
        if (std::optional<FileStamp> copy = file_stamp(outcome.tracks.front().copy)) {
            kept.copy_size = copy->size;
            kept.copy_mtime_ns = copy->mtime_ns;
        }
    }
    return kept;
}

// With --correct: a copy of each file that fails (each file, with
// --correct-all), up to the job count at once, each record given its
// correction; the closing words' part. Files that could not be measured at
// all have no verdict to correct and keep their error alone. With --db, each
// file's correction is kept as it ends, and one kept by an earlier run that
// still holds is taken instead of copying again.
std::string correct_files(const ResolvedRun& run, std::vector<ResultRecord>& records,
                          Measured& measured, RunStore& store) {
    std::vector<FileRecords> files;
    std::vector<std::string> paths;
    CorrectionSettings settings;
    settings.target = *run.target;
    settings.options = run.correction;
    settings.folder = *run.correct;
    settings.overwrite = run.overwrite;
    settings.keep_failed = run.keep_failed;
    settings.meter.dual_mono = run.meter.dual_mono;
    // Each copy takes its original's name: of two inputs of one name (from
    // two folders) only the first is copied, never one over the other.
    std::set<std::string> names;
    std::vector<size_t> same_name;  // records' places of files passed over
    const std::string request =
        correction_request(settings.target, settings.options, settings.folder);
    CorrectionTally tally;
    size_t from_store = 0;
    for (size_t i = 0; i < records.size();) {
        size_t end = i + 1;
        while (end < records.size() && records[end].filepath == records[i].filepath) ++end;
        if (std::optional<FileIdentity> identity = file_identity(records[i].filepath))
            settings.inputs.push_back(*identity);
        bool any_measured = false;
        for (size_t k = i; k < end; ++k) any_measured = any_measured || !records[k].error;
        if (any_measured && !names.insert(base_name(records[i].filepath)).second) {
            for (size_t k = i; k < end; ++k) same_name.push_back(k);
        } else if (any_measured) {
            std::optional<StoredCorrection> stored = store.stored_correction(records[i].filepath);
            if (stored && stored_correction_holds(*stored, request, end - i)) {
                for (size_t k = i; k < end; ++k) records[k].correction = stored->tracks[k - i];
                tally.add(stored->state);
                ++from_store;
            } else {
                files.push_back({i, end - i});
                paths.push_back(records[i].filepath);
            }
        }
        i = end;
    }
    if (from_store > 0)
        write_err_line(join_text({"quellaro-scan: ", std::to_string(from_store), " ",
                                  file_word(static_cast<long long>(from_store)),
                                  " not corrected again: the results database holds their "
                                  "corrections, their copies unchanged"}));
    for (size_t k = 0; k < same_name.size(); ++k) {
        ResultRecord& record = records[same_name[k]];
        CorrectionRecord passed_over;
        passed_over.note = "not corrected: another input of this name takes the copy's name " +
                           join_path(*run.correct, base_name(record.filepath));
        record.correction = passed_over;
        if (k == 0 || records[same_name[k - 1]].filepath != record.filepath)
            tally.add(CorrectionState::not_corrected);
    }
    if (!files.empty()) {
        process::StopSignal stop;
        settings.stop = &stop;
        std::vector<FileCorrection> outcomes(files.size());
        BatchCallbacks callbacks;
        size_t done = 0;
        callbacks.finished = [&](size_t index, const MeasurementResult&) {
            const FileCorrection& outcome = outcomes[index];
            if (outcome.stopped) return;
            store.keep_correction(paths[index], correction_to_keep(request, outcome));
            ++done;
            std::string note = outcome.tracks.empty() ? "" : outcome.tracks.front().note;
            if (note.starts_with("not corrected: ")) note.erase(0, 15);
            const char* state = outcome.state == CorrectionState::corrected ? "corrected"
                                : outcome.state == CorrectionState::already_passing
                                    ? "already passing"
                                    : "could not be corrected";
            std::lock_guard lock(err_mutex);
            const bool own_note = !note.empty() && note != state;
            write_err_line(
                join_text({"(", std::to_string(done), "/", std::to_string(files.size()), ") ",
                           base_name(paths[index]), ": ", state, own_note ? " (" : "",
                           own_note ? note : "", own_note ? ")" : ""}));
        };
        const JobCount jobs = run.jobs(files.size());
        // run_batch hands each job a name: here a file's place among them,
        // so that each job writes its own outcome.
        std::vector<std::string> places(files.size());
        for (size_t f = 0; f < files.size(); ++f) places[f] = std::to_string(f);
        run_batch(
            places, jobs.jobs, stop, callbacks,
            [&](const std::string& place, const MeasureOptions&) {
                const size_t f = std::stoul(place);
                const std::vector<ResultRecord> of_file(
                    records.begin() + static_cast<std::ptrdiff_t>(files[f].first),
                    records.begin() + static_cast<std::ptrdiff_t>(files[f].first + files[f].count));
                outcomes[f] = correct_file(of_file, settings);
                return MeasurementResult{};
            });
        for (size_t f = 0; f < files.size(); ++f) {
            tally.add(outcomes[f].state);
            for (size_t k = 0; k < files[f].count && k < outcomes[f].tracks.size(); ++k)
                records[files[f].first + k].correction = outcomes[f].tracks[k];
        }
    }
    measured.any_not_corrected = tally.not_corrected > 0;
    return correction_tally_text(tally);
}

// Measures what the store does not hold yet (without a database: the whole
// queue) with its progress on standard error, and takes ending() once done:
// from then on no interruption ends the program. Each result goes to the
// store as its file ends; the records come back from it in the queue's
// order.
Measured measure_queue(const ResolvedRun& run, std::vector<std::string>& all, int unsupported,
                       RunStore& store) {
    const std::vector<size_t> places = store.to_measure(all, [](size_t count) {
        // Each is read whole: on a large archive that takes a while.
        write_err_line("quellaro-scan: checking the content of " + std::to_string(count) +
                       " stored " + std::string(file_word(static_cast<long long>(count))));
    });
    if (places.size() < all.size())
        write_err_line("quellaro-scan: " + std::to_string(all.size() - places.size()) + " of " +
                       std::to_string(all.size()) + " " +
                       std::string(file_word(static_cast<long long>(all.size()))) +
                       " already in the results database");
    write_measured_again(store.measured_again());
    // The files to measure, moved out of the batch (never copied: an
    // archive's list is held once) and back once measured.
    std::vector<std::string> queue;
    queue.reserve(places.size());
    for (size_t place : places) queue.push_back(std::move(all[place]));
    Measured measured;
    {
        Progress progress(queue);
        // Everything from the database: there is nothing to process.
        if (!queue.empty()) progress.begin(unsupported);
        process::StopSignal stop;
        BatchCallbacks callbacks;
        callbacks.started = [&](size_t index) {
            // The store keys this run by the file's place in the whole batch.
            store.started(places[index], queue[index]);
            progress.started(index);
        };
        callbacks.finished = [&](size_t index, MeasurementResult result) {
            progress.finished(store.finished(places[index], queue[index], result));
        };
        const JobCount jobs = run.jobs(queue.size());
        if (jobs.lowered()) progress.emit_line("quellaro-scan: " + job_count_note(jobs));
        run_batch(queue, jobs.jobs, stop, callbacks,
                  [&run, &store](const std::string& path, MeasureOptions options) {
                      options.dual_mono = run.meter.dual_mono;
                      store.before_measuring(path);
                      return analyze_audio(path, options);
                  });
        for (size_t i = 0; i < places.size(); ++i) all[places[i]] = std::move(queue[i]);
        // The closing line and the exit status count the whole run, whether
        // measured now or before.
        measured.records = store.records(all, run.keeps_histories() ? &measured.curves : nullptr);
        // Copies are made before the ending is taken: an interruption then
        // still stops their ffmpeg and removes what is unverified.
        std::string corrections;
        if (run.correct) corrections = correct_files(run, measured.records, measured, store);
        // Once an interruption has begun, it ends the program from its own
        // thread: no closing text, nothing written.
        ending().lock();
        size_t failed = 0;
        for (const ResultRecord& record : measured.records)
            if (record.error) ++failed;
        measured.any_failed = failed > 0;
        std::string closing = closing_text(all.size(), all.size() - places.size(), unsupported);
        if (failed > 0) closing += ", " + std::to_string(failed) + " failed";
        if (run.target) {
            const VerdictTally tally = tally_verdicts(*run.target, measured.records);
            measured.any_fails_target = tally.any_fails();
            closing += "; " + pass_count_text(tally, *run.target);
        }
        if (run.correct) closing += "; " + corrections;
        progress.end(closing);
    }
    return measured;
}

// The files the outputs replace, held open until the curves are written.
// The curves writer keeps off them by their identity, and one may outlive
// its replacement under another name (a hard link); but once its last name
// is gone, the system may give its inode number to the next new file, a
// curve, which would then be refused as the old output. Held open, the
// number stays taken. (Windows' file indexes carry a sequence number, and an
// open handle would stand in the replacement's way.)
class ReplacedFileHold {
  public:
    explicit ReplacedFileHold(const ResolvedRun& run) {
#ifndef _WIN32
        if (!run.curves) return;
        for (const std::optional<std::string>& path : {run.output, run.json, run.report}) {
            // A FIFO is never opened here: a reader would change what its
            // writer sees.
            if (!path || *path == "-" || !is_regular_file_path(*path)) continue;
            const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(fd);
                continue;
            }
            if (fd >= 0) fds_.push_back(fd);
        }
#else
        (void)run;
#endif
    }
    ~ReplacedFileHold() {
#ifndef _WIN32
        for (const int fd : fds_) ::close(fd);
#endif
    }
    ReplacedFileHold(const ReplacedFileHold&) = delete;
    ReplacedFileHold& operator=(const ReplacedFileHold&) = delete;

  private:
    std::vector<int> fds_;
};

// The report: each record with the history kept for it, found by its file
// and track.
std::string report_text(const ResolvedRun& run, const Measured& measured, const Target& target) {
    ReportInput input;
    input.records = measured.records;
    input.target = target;
    input.dual_mono = run.meter.dual_mono;
    input.program_version = version_text("quellaro-scan");
    input.ffmpeg_version = ffmpeg_version();
    input.written_at = report_time_now();
    std::map<std::pair<std::string_view, int>, std::shared_ptr<const LoudnessHistory>> kept;
    for (const std::vector<CurveFile>& of_file : measured.curves)
        for (const CurveFile& curve : of_file) kept[{curve.path, curve.track}] = curve.history;
    input.histories.reserve(input.records.size());
    for (const ResultRecord& r : input.records) {
        const auto found = kept.find({r.filepath, r.track});
        input.histories.push_back(found == kept.end() ? nullptr : found->second);
    }
    return report_html_text(input);
}

// Writes one output's text; the exit status when that failed.
std::optional<int> write_one(CsvOutput* output, const std::string& text) {
    if (std::optional<std::string> failure = write_output(output, text)) {
        // A link swapped onto an input while the scan measured.
        if (output && output->refused_input()) return usage_failure(*failure);
        write_err_line("Export failed: " + *failure);
        return EXIT_USAGE;
    }
    return std::nullopt;
}

// Writes the main CSV, the JSON Lines and the report, then the curves; the
// scan's exit status.
int write_results(const ResolvedRun& run, Outputs& outputs, const Measured& measured,
                  std::vector<FileIdentity> protected_files) {
    const Target* target = run.target ? &*run.target : nullptr;
    // Without --target, JSON and the report judge by the default target.
    const Target& judged_by = target ? *target : default_target();
    if (run.output || run.csv_to_stdout) {
        const std::string text =
            target ? csv_text_with_verdicts(measured.records, *target, run.correct.has_value())
                   : csv_text(measured.records);
        if (std::optional<int> status = write_one(outputs.csv ? &*outputs.csv : nullptr, text))
            return *status;
    }
    if (run.json)
        if (std::optional<int> status =
                write_one(outputs.json ? &*outputs.json : nullptr,
                          json_lines_text(measured.records, judged_by, run.correct.has_value())))
            return *status;
    if (run.report)
        if (std::optional<int> status = write_one(outputs.report ? &*outputs.report : nullptr,
                                                  report_text(run, measured, judged_by)))
            return *status;
    bool any_failed = measured.any_failed;
    if (run.curves) {
        // The outputs may have been made only now.
        for (const std::optional<std::string>& made : {run.output, run.json, run.report})
            if (made && *made != "-")
                if (std::optional<FileIdentity> identity = file_identity(*made))
                    protected_files.push_back(*identity);
        // A curve that cannot be written is that file's failure alone: the
        // others are still written, and the exit status tells.
        std::vector<CurveFile> curves;
        for (const std::vector<CurveFile>& of_file : measured.curves)
            curves.insert(curves.end(), of_file.begin(), of_file.end());
        for (const std::string& failure : write_curves(*run.curves, curves, protected_files)) {
            write_err_line("quellaro-scan: curve not written: " + failure);
            any_failed = true;
        }
    }
    // A file that could not be measured has no verdict: the gate's answer
    // is then incomplete, which 1 says before any verdict's 3.
    if (any_failed || measured.any_not_corrected) return EXIT_SOME_FAILED;
    return run.check && measured.any_fails_target ? EXIT_TARGET_FAILED : EXIT_MEASURED;
}

// Where the run's results go while it measures: the results database with
// --db, memory without.
std::unique_ptr<RunStore> open_store(const ResolvedRun& run) {
    if (!run.database) return std::make_unique<MemoryStore>(run.keeps_histories());
    StoreOptions options;
    options.retry_failed = run.retry_failed;
    options.keep_histories = run.keeps_histories();
    options.verify_content = run.verify_content;
    return std::make_unique<ResultsStore>(*run.database, run.meter_key, options);
}

int scan(const ResolvedRun& run) {
    if (run.merge) return merge_parts(run, write_err_line);
    DroppedFiles dropped;
    std::vector<InputFile> inputs;
    BatchPlan archive_plan;
    Unseen unseen;
    if (std::optional<int> status = run.archive_intake()
                                        ? take_in_archive(run, archive_plan, unseen, inputs)
                                        : take_in(run, dropped, unseen, inputs))
        return *status;
    Outputs outputs;
    if (std::optional<int> status = open_outputs_for(run, inputs, outputs)) return *status;
    const OutputRegistration registration(outputs.all());
    std::vector<FileIdentity> written;
    for (CsvOutput* output : outputs.all())
        for (const FileIdentity& identity : output->identities()) written.push_back(identity);
    std::vector<FileIdentity> protected_files = protected_from_curves(inputs, written);
    const ReplacedFileHold replaced(run);
    if (std::optional<int> status = check_curves_folder(run)) return *status;
    if (std::optional<int> status = check_correct_folder(run, inputs)) return *status;

    // The batch's own rules: filter, measure each path once, order by name.
    BatchPlan plan = run.archive_intake() ? std::move(archive_plan)
                                          : plan_batch(dropped.files, dropped.skipped_entries);
    Measured measured;
    try {
        const std::unique_ptr<RunStore> store = open_store(run);
        for (const std::string& folder : unseen.folders)
            write_err_line("quellaro-scan: " + std::string(TEXT_CANNOT_READ_FOLDER) + ": " +
                           folder);
        if (plan.queue.empty()) {
            write_err((plan.unsupported > 0 ? text_no_supported(plan.unsupported)
                                            : std::string(TEXT_NO_FILES)) +
                      "\n");
            ending().lock();
        } else {
            measured = measure_queue(run, plan.queue, plan.unsupported, *store);
        }
        for (const std::string& folder : unseen.folders) {
            insert_in_name_order(measured.records, folder_failure_record(folder));
            measured.any_failed = true;
        }
        // A file named for the gate and never measured has no verdict: the
        // gate cannot say yes.
        if (run.check && unseen.named_count > 0) {
            for (const std::string& named : unseen.named)
                write_err_line("quellaro-scan: not measured (not a supported file): " + named);
            if (unseen.named_count > unseen.named.size())
                write_err_line("quellaro-scan: and " +
                               std::to_string(unseen.named_count - unseen.named.size()) +
                               " more named files not measured");
            measured.any_failed = true;
        }
        // The records hold every path from here on; the batch's own copy
        // would double an archive's while its CSV is written.
        std::vector<std::string>().swap(plan.queue);
    } catch (const ResultsDbError& e) {
        process::terminate_all_and_refuse_new();
        write_err_line("quellaro-scan: " + std::string(e.what()));
        return EXIT_USAGE;
    }
    return write_results(run, outputs, measured, std::move(protected_files));
}

int run(int argc, char** argv) {
    const CommandLine line = parse_scan_command_line(program_arguments(argc, argv));
    switch (line.action) {
        case CommandLine::Action::Help:
        case CommandLine::Action::Version:
            std::fputs(line.text.c_str(), stdout);
            return std::fflush(stdout) == 0 ? EXIT_MEASURED : EXIT_USAGE;
        case CommandLine::Action::Usage:
            write_err_lines(line.text);
            return EXIT_USAGE;
        case CommandLine::Action::Run:
            break;
    }
    watch_for_interruption();
    const ScanRunResolution resolved =
        resolve_scan_run(line, this_machine(), [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (!value) return std::nullopt;
            return std::string(value);
        });
    if (!resolved.run) return usage_failure(resolved.problem);
    return scan(*resolved.run);
}

}  // namespace
}  // namespace quellaro

int main(int argc, char** argv) {
    int status = 2;
    try {
        status = quellaro::run(argc, argv);
    } catch (const std::exception& e) {
        quellaro::write_err(std::string("quellaro-scan: ") + e.what() + "\n");
        status = 2;
    }
    // A measurement thread may still wait on a child it could not stop.
    quellaro::process::terminate_all_and_refuse_new();
    std::fflush(nullptr);
    std::_Exit(status);
}
