// The batch: choosing files, starting a batch, the worker that measures up to
// `jobs` files at once, its completion and Cancel.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "app.hpp"
#include "batch_rules.hpp"
#include "batch_runner.hpp"
#include "measurement.hpp"

namespace quellaro {

namespace {

// Everything the worker needs, fixed when it starts: it reads no field of the
// application, and reaches the window only by posting.
struct BatchJob {
    std::vector<std::string> paths;  // in batch order
    std::vector<AudioAnalyzerApp::Row> rows;
    int skipped_unsupported = 0;
    unsigned jobs = 1;
    std::shared_ptr<process::StopSignal> stop;
    MeasureFn measure;
};

// The progress bar moves at most this often on ffmpeg's own progress; ends
// and starts of files move it as well, riding on the steps they post anyway.
constexpr auto PROGRESS_POST_INTERVAL = std::chrono::milliseconds(100);

class Worker {
  public:
    Worker(std::shared_ptr<const BatchJob> job, tk::Poster ui, AudioAnalyzerApp* app)
        : job_(std::move(job)),
          ui_(std::move(ui)),
          app_(app),
          fractions_(job_->paths.size(), 0.0),
          running_(job_->paths.size(), false) {}

    // The worker thread's whole life. The application is only named inside
    // posted steps, which the closed handle drops once the window is gone.
    void run() noexcept {
        const size_t total = job_->paths.size();
        std::string closing, failure;
        try {
            if (!job_->rows.empty() && job_->rows.front().line > 0) {
                const int line = job_->rows.front().line;
                ui_.post([app = app_, line] { app->show_line_at_top(line); });
            }
            BatchCallbacks callbacks;
            callbacks.started = [this](size_t i) { started(i); };
            callbacks.progress = [this](size_t i, double f) { progressed(i, f); };
            callbacks.finished = [this](size_t i, MeasurementResult r) {
                finished(i, std::move(r));
            };
            run_batch(job_->paths, job_->jobs, *job_->stop, callbacks, job_->measure);
            // Every file ended on its own, also when Cancel came during the
            // last ones: the batch did complete.
            closing = processed_ == total ? text_completed(total, job_->skipped_unsupported)
                                          : text_cancelled(processed_, total);
        } catch (const std::exception& e) {
            failure = text_stopped(processed_, total, e.what());
        } catch (...) {
            failure = text_stopped(processed_, total, "unknown failure");
        }
        // The last act: without this step the controls would stay locked, so
        // it is tried until it goes out.
        for (;;) {
            try {
                ui_.post([app = app_, closing, failure] { app->_batch_ended(closing, failure); });
                return;
            } catch (...) {
                std::this_thread::yield();
            }
        }
    }

  private:
    // The callbacks below come one at a time (run_batch serializes them).

    void started(size_t i) {
        const size_t total = job_->paths.size();
        running_[i] = true;
        ++starts_;
        std::string per_file = text_processing(starts_, total, base_name(job_->paths[i]));
        std::string shown = i == 0 && job_->skipped_unsupported > 0
                                ? text_processing_first(total, job_->skipped_unsupported)
                                : per_file;
        ui_.post([app = app_, shown = std::move(shown), per_file = std::move(per_file)]() mutable {
            app->_file_started(shown, std::move(per_file));
        });
    }

    void progressed(size_t i, double fraction) {
        if (!running_[i]) return;
        // ffmpeg's times only grow; a stray smaller one must not move the
        // bar back.
        fraction = std::clamp(fraction, 0.0, 1.0);
        if (fraction <= fractions_[i]) return;
        fractions_[i] = fraction;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_post_ < PROGRESS_POST_INTERVAL) return;
        last_post_ = now;
        ui_.post([app = app_, value = bar_value()] { app->set_progress(value); });
    }

    void finished(size_t i, MeasurementResult result) {
        running_[i] = false;
        fractions_[i] = 0.0;
        const std::string& path = job_->paths[i];
        const AudioAnalyzerApp::Row& row = job_->rows[i];
        std::optional<AudioAnalyzerApp::Cells> cells;
        std::optional<ResultRecord> record;
        if (!result.stopped) {
            ++ended_;
            ++processed_;
            cells.emplace();
            record = ResultRecord{base_name(path), path,         std::nullopt,
                                  std::nullopt,    std::nullopt, std::nullopt};
            if (result.error) {
                ErrorCell shown = classify_error(*result.error);
                cells->error = std::move(shown.cell);
                record->error = std::move(shown.record);
            } else {
                cells->values = {format_value(result.integrated_lufs),
                                 std::string(lufs_tag(result.integrated_lufs)),
                                 format_value(result.true_peak),
                                 std::string(tp_tag(result.true_peak)),
                                 format_value(result.lra),
                                 std::string(lra_tag(result.lra))};
                record->lufs = result.integrated_lufs;
                record->tp = result.true_peak;
                record->lra = result.lra;
            }
        }
        last_post_ = std::chrono::steady_clock::now();
        ui_.post([app = app_, i, row, cells = std::move(cells), record = std::move(record),
                  value = bar_value()]() mutable {
            app->_file_finished(i, row, cells, std::move(record), value);
        });
    }

    // (finished files + the running files' fractions) / total
    double bar_value() const {
        double sum = static_cast<double>(ended_);
        for (size_t i = 0; i < fractions_.size(); ++i)
            if (running_[i]) sum += fractions_[i];
        return sum / static_cast<double>(job_->paths.size());
    }

    std::shared_ptr<const BatchJob> job_;
    tk::Poster ui_;
    AudioAnalyzerApp* app_;
    std::vector<double> fractions_;
    std::vector<bool> running_;
    size_t starts_ = 0, ended_ = 0, processed_ = 0;
    std::chrono::steady_clock::time_point last_post_{};
};

}  // namespace

AudioAnalyzerApp::~AudioAnalyzerApp() {
    ui_.close();
    if (batch_stop) batch_stop->stop();
}

void AudioAnalyzerApp::select_files() {
    if (processing) return;
    std::vector<std::string> chosen = ask_open_files();
    if (chosen.empty()) return;
    process_files(chosen);
}

void AudioAnalyzerApp::process_files(const std::vector<std::string>& files, int skipped_entries) {
    if (processing) {
        set_status(TEXT_BUSY);
        return;
    }

    std::vector<std::string> kept;
    int unsupported = skipped_entries;
    for (const std::string& path : files) {
        if (is_supported(path))
            kept.push_back(path);
        else
            ++unsupported;
    }
    skipped_unsupported = unsupported;
    if (kept.empty()) {
        set_status(unsupported > 0 ? text_no_supported(unsupported) : std::string(TEXT_NO_FILES));
        return;
    }
    // Rows are addressed by path, so a repeated path would leave one of its
    // rows bare forever; it is measured once.
    kept = without_repeats(kept);

    processing = true;
    cancelled = false;
    batch_stop = std::make_shared<process::StopSignal>();
    last_progress_text.clear();
    set_progress(0.0);
    set_button_state(select_btn, false);
    set_button_state(clear_btn, false);
    set_button_state(export_btn, false);
    set_button_state(cancel_btn, true);

    file_queue = sort_by_name(std::move(kept));
    file_lines.clear();
    file_bg_tags.clear();

    if (is_fresh(area_text(), guide_shown_text)) {
        empty_area();
        show_header = true;
        data_row_count = 0;
        results_data.clear();
    } else {
        show_header = false;
    }

    // Both through the window's own handle, so neither outlives the window.
    ui_.post([this] { _setup_table_display(file_queue); });
    tcl.after(100, [this, ui = ui_] { ui.post([this] { start_worker(); }); });
}

void AudioAnalyzerApp::start_worker() {
    auto job = std::make_shared<BatchJob>();
    job->paths = file_queue;
    job->rows.reserve(file_queue.size());
    for (const std::string& path : file_queue) job->rows.push_back(row_of(path));
    job->skipped_unsupported = skipped_unsupported;
    job->jobs = std::max(jobs, 1u);
    job->stop = batch_stop;
    job->measure = measure_file;
    pending_records_.assign(file_queue.size(), std::nullopt);
    pending_ended_.assign(file_queue.size(), false);
    pending_next_ = 0;
    try {
        std::thread([worker = std::make_shared<Worker>(std::move(job), ui_, this)] {
            worker->run();
        }).detach();
    } catch (const std::exception& e) {
        // No worker, so nothing else would ever unlock the controls.
        _batch_ended("", text_stopped(0, file_queue.size(), e.what()));
    }
}

void AudioAnalyzerApp::_file_started(const std::string& status_text, std::string progress_text) {
    set_status(status_text);
    last_progress_text = std::move(progress_text);
}

void AudioAnalyzerApp::_file_finished(size_t index, const Row& row,
                                      const std::optional<Cells>& cells,
                                      std::optional<ResultRecord> record, double fraction) {
    if (cells) {
        if (cells->error) {
            write_error_cell(row, *cells->error, "error");
        } else {
            const auto& v = cells->values;
            write_value_cells(row, v[0], v[1], v[2], v[3], v[4], v[5]);
        }
    }
    if (index < pending_records_.size()) {
        pending_records_[index] = std::move(record);
        pending_ended_[index] = true;
        flush_records(false);
    }
    set_progress(fraction);
}

void AudioAnalyzerApp::flush_records(bool all) {
    // Records join results_data as soon as every earlier file has ended, so
    // they stand in batch order whichever file ended first.
    while (pending_next_ < pending_records_.size() && (all || pending_ended_[pending_next_])) {
        if (pending_records_[pending_next_])
            results_data.push_back(std::move(*pending_records_[pending_next_]));
        ++pending_next_;
    }
}

void AudioAnalyzerApp::_batch_ended(const std::string& closing, const std::string& failure) {
    flush_records(true);
    pending_records_.clear();
    pending_ended_.clear();
    pending_next_ = 0;
    // A completed batch leaves the bar full; one that stopped early leaves
    // nothing to show.
    const bool completed = failure.empty() && closing.rfind("Completed", 0) == 0;
    set_progress(completed ? 1.0 : 0.0);
    set_status(failure.empty() ? closing : failure);
    _on_processing_complete();
}

void AudioAnalyzerApp::_on_processing_complete() {
    processing = false;
    set_button_state(select_btn, true);
    set_button_state(clear_btn, true);
    set_button_state(cancel_btn, false);
    if (!results_data.empty()) set_button_state(export_btn, true);
    skipped_unsupported = 0;
}

void AudioAnalyzerApp::cancel_processing() {
    cancelled = true;
    if (batch_stop) batch_stop->stop();
    set_button_state(cancel_btn, false);
    set_status(TEXT_CANCELLING);
}

}  // namespace quellaro
