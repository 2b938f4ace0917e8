// "Correct...": corrected copies of the table's failing files, written by
// the engine's correct_file on a worker thread of their own, as quellaro-scan
// --correct writes them, with the rows keeping what each copy became.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <thread>

#include "app/main_window.hpp"
#include "app/window_text.hpp"
#include "base/file_identity.hpp"
#include "base/paths.hpp"
#include "base/text_join.hpp"
#include "engine/batch_rules.hpp"
#include "engine/targets.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

namespace {

std::string correcting_text(size_t position, size_t total, std::string_view name) {
    return join_text(
        {"Correcting (", std::to_string(position), "/", std::to_string(total), "): ", name});
}

// A track measured as two loudspeakers play it makes its copy measured so
// too: the copy is judged as its original was.
bool measured_dual_mono(const std::vector<ResultRecord>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const ResultRecord& r) { return r.dual_mono; });
}

}  // namespace

bool MainWindow::file_fails(const FileRows& rows) const {
    const Target& target = target_bar_->target();
    for (size_t k = rows.first; k < rows.first + rows.count; ++k)
        if (const std::optional<Verdict> verdict = verdict_of(results_[k], target);
            verdict && !verdict->pass)
            return true;
    return false;
}

std::vector<MainWindow::FileToCorrect> MainWindow::files_to_correct() const {
    std::vector<FileRows> failing;
    // The row the open graph panel shows is the one the user looks at.
    if (graph_ && graph_->is_open())
        if (const std::optional<int> line = graph_->selected_line())
            if (const std::optional<size_t> at = results_.at_line(*line)) {
                const FileRows file = results_.file_at(*at);
                if (file_fails(file)) failing.push_back(file);
            }
    if (failing.empty())
        for (size_t i = 0; i < results_.size();) {
            const FileRows file = results_.file_at(i);
            if (file_fails(file)) failing.push_back(file);
            i = file.first + file.count;
        }
    // A file measured in two batches is corrected once, from its newest
    // measurement.
    std::set<std::string> seen;
    std::vector<FileToCorrect> files;
    for (auto it = failing.rbegin(); it != failing.rend(); ++it) {
        FileToCorrect file;
        file.first = it->first;
        file.path = results_[it->first].path;
        if (!seen.insert(file.path).second) continue;
        for (size_t k = it->first; k < it->first + it->count; ++k)
            if (std::optional<ResultRecord> record = results_[k].record())
                file.records.push_back(std::move(*record));
        if (file.records.size() == it->count) files.push_back(std::move(file));
    }
    std::reverse(files.begin(), files.end());
    return files;
}

std::optional<std::string> MainWindow::refuse_correct_folder(const std::string& folder) const {
    std::error_code ec;
    std::filesystem::create_directories(path_from_utf8(folder), ec);
    if (!is_directory_path(folder))
        return join_text({"Not corrected: cannot make the folder ", folder, ec ? ": " : "",
                          ec ? ec.message() : std::string()});
    // Each copy takes its original's name: the folder of any file in the
    // table is refused, as quellaro-scan refuses it, not only the folders
    // of the files to correct.
    const std::optional<FileIdentity> identity = file_identity(folder);
    if (identity)
        for (const ResultRow& row : results_.rows())
            if (is_folder_of(*identity, row.path))
                return join_text(
                    {"Not corrected: ", folder,
                     " holds files of the table, whose names the copies would take: ", row.path});
    return std::nullopt;
}

void MainWindow::correct_files() {
    if (batch_.running() || correction_.running) return;
    if (files_to_correct().empty()) return;
    const std::string folder = ask_folder();
    if (folder.empty()) return;
    // The dialog ran an event loop of its own, where a drop may have started
    // a batch or changed the rows: what to correct is read now.
    if (batch_.running() || correction_.running) {
        status_bar_->set_status(TEXT_BUSY);
        return;
    }
    std::vector<FileToCorrect> files = files_to_correct();
    const Target& target = target_bar_->target();
    if (files.empty()) {
        status_bar_->set_status(
            join_text({"Nothing to correct: every measured row passes ", target.name}));
        return;
    }
    if (const std::optional<std::string> refusal = refuse_correct_folder(folder)) {
        status_bar_->set_status(*refusal);
        return;
    }

    auto job = std::make_shared<CorrectionJob>();
    job->settings.target = target;
    job->settings.folder = folder;
    // No copy lands on any file of the table, whether corrected or not.
    std::set<std::string> paths;
    for (const ResultRow& row : results_.rows())
        if (paths.insert(row.path).second)
            if (std::optional<FileIdentity> identity = file_identity(row.path))
                job->settings.inputs.push_back(*identity);
    job->jobs = batch_.jobs();
    job->stop = std::make_shared<process::StopSignal>();
    job->settings.stop = job->stop.get();

    correction_ = CorrectionRun{};
    correction_.running = true;
    correction_.folder = folder;
    // A custom target is named with its values: "Custom" alone would stand
    // for whatever values are chosen later.
    correction_.target_name = target_record_name(target);
    correction_.stop = job->stop;
    // Each copy takes its original's name: of two files of one name (from
    // two folders) only the first is copied, never one over the other.
    std::set<std::string> names;
    for (FileToCorrect& file : files) {
        const std::string name(last_component(file.path));
        if (names.insert(name).second) {
            correction_.files.emplace_back(file.first, file.path);
            job->files.push_back(std::move(file));
            continue;
        }
        CorrectionRecord passed_over;
        passed_over.note =
            join_text({"not corrected: another file of this name takes the copy's name ",
                       join_path(folder, name)});
        const std::vector<CorrectionRecord> tracks(file.records.size(), passed_over);
        if (results_.set_corrections(file.first, file.path, tracks, correction_.target_name))
            for (size_t k = 0; k < tracks.size(); ++k)
                graph_->row_ended(results_[file.first + k].line);
        correction_.tally.add(CorrectionState::not_corrected);
    }

    status_bar_->set_progress(0.0);
    show_batch_controls(true);
    correction_.last_status = "Correcting...";
    status_bar_->set_status(correction_.last_status);
    start_correction_worker(std::move(job));
}

void MainWindow::start_correction_worker(std::shared_ptr<const CorrectionJob> job) {
    // The worker reads nothing of the window: it reaches it only through
    // steps posted on ui_, which are dropped once the window is gone.
    auto run = [this, job, ui = ui_] {
        const size_t total = job->files.size();
        std::vector<FileCorrection> outcomes(total);
        size_t starts = 0, ended = 0;
        // One at a time, under run_batch's lock.
        BatchCallbacks callbacks;
        callbacks.started = [&](size_t i) {
            ui.post([this, position = ++starts,
                     name = std::string(last_component(job->files[i].path))] {
                correction_file_started(position, name);
            });
        };
        callbacks.finished = [&](size_t i, MeasurementResult) {
            if (!outcomes[i].stopped) ++ended;
            const double fraction = static_cast<double>(ended) / static_cast<double>(total);
            ui.post([this, i, outcome = std::move(outcomes[i]), fraction]() mutable {
                correction_file_ended(i, std::move(outcome), fraction);
            });
        };
        // run_batch hands each job a name: here a file's place among them,
        // so that each job writes its own outcome.
        std::vector<std::string> places(total);
        for (size_t f = 0; f < total; ++f) places[f] = std::to_string(f);
        std::string failure;
        try {
            run_batch(places, job->jobs, *job->stop, callbacks,
                      [&](const std::string& place, const MeasureOptions&) {
                          const size_t f = std::stoul(place);
                          const std::vector<ResultRecord>& records = job->files[f].records;
                          CorrectionSettings settings = job->settings;
                          settings.meter.dual_mono = measured_dual_mono(records);
                          outcomes[f] = correct_file(records, settings);
                          return MeasurementResult{};
                      });
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        // Without this step the controls would stay locked: it is tried
        // until it goes out.
        for (;;) {
            try {
                ui.post([this, failure] { correction_ended(failure); });
                return;
            } catch (...) {
                std::this_thread::yield();
            }
        }
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        correction_ended(e.what());
    }
}

void MainWindow::correction_file_started(size_t position, const std::string& name) {
    correction_.last_status = correcting_text(position, correction_.files.size(), name);
    if (!correction_.cancelled) status_bar_->set_status(correction_.last_status);
}

void MainWindow::correction_file_ended(size_t file, FileCorrection outcome, double fraction) {
    status_bar_->set_progress(fraction);
    // A file Cancel stopped has no copy and keeps no note.
    if (outcome.stopped || file >= correction_.files.size()) return;
    correction_.tally.add(outcome.state);
    const auto& [first, path] = correction_.files[file];
    if (!results_.set_corrections(first, path, outcome.tracks, correction_.target_name)) return;
    for (size_t k = 0; k < outcome.tracks.size(); ++k) graph_->row_ended(results_[first + k].line);
}

void MainWindow::correction_ended(const std::string& failure) {
    correction_.running = false;
    const std::string tally = correction_tally_text(correction_.tally);
    std::string text;
    if (!failure.empty())
        text = join_text({"Correction failed: ", failure, "; ", tally});
    else if (correction_.cancelled)
        text = join_text({"Correction cancelled: ", tally});
    else
        text = join_text({"Correction done: ", tally});
    text += "; folder: ";
    text += correction_.folder;
    status_bar_->set_status(text);
    status_bar_->set_progress(failure.empty() && !correction_.cancelled ? 1.0 : 0.0);
    show_batch_controls(false);
}

void MainWindow::cancel_correction() {
    correction_.cancelled = true;
    if (correction_.stop) correction_.stop->stop();
    status_bar_->enable_cancel(false);
    status_bar_->set_status(TEXT_CANCELLING);
}

void MainWindow::update_correct_button() {
    bool any_fails = false;
    if (!batch_.running() && !correction_.running)
        for (size_t i = 0; i < results_.size() && !any_fails;) {
            const FileRows file = results_.file_at(i);
            any_fails = file_fails(file);
            i = file.first + file.count;
        }
    set_button_state(widgets_.correct_btn, any_fails);
}

}  // namespace quellaro
