// The batch: choosing files, starting a batch, the worker that measures up to
// `jobs` files at once, its completion and Cancel.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "app/app.hpp"
#include "app/graph_panel.hpp"
#include "app/window_text.hpp"
#include "engine/batch_rules.hpp"
#include "engine/batch_runner.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

namespace {

// Everything the worker needs, fixed when it starts: it reads no field of the
// application, and reaches the window only by posting.
struct BatchJob {
    std::vector<std::string> paths;  // in batch order
    size_t first_row = 0;            // the first file's row in the model
    int skipped_unsupported = 0;
    unsigned jobs = 1;
    std::shared_ptr<process::StopSignal> stop;
    MeasureFn measure;
};

// The progress bar moves at most this often on ffmpeg's own progress; ends
// and starts of files move it as well, riding on the steps they post anyway.
constexpr auto PROGRESS_POST_INTERVAL = std::chrono::milliseconds(100);

// All the worker may do to the window: post these steps through the
// window's own handle, which drops them once the window is gone. The
// application is named only inside the steps, which run on the UI thread.
class BatchSink {
  public:
    BatchSink(tk::Poster ui, AudioAnalyzerApp* app) : ui_(std::move(ui)), app_(app) {}

    void file_started(size_t row, std::string shown, std::string per_file) const {
        ui_.post(
            [app = app_, row, shown = std::move(shown), per_file = std::move(per_file)]() mutable {
                app->file_started(row, shown, std::move(per_file));
            });
    }
    void progress(double value) const {
        ui_.post([app = app_, value] { app->set_progress(value); });
    }
    // The file's one outcome, whole: what the table and the graph show of it
    // is made from it on the UI thread.
    void file_finished(size_t row, MeasurementResult result, double value) const {
        ui_.post([app = app_, row, result = std::move(result), value]() mutable {
            app->file_finished(row, std::move(result), value);
        });
    }
    void ended(const BatchEnd& end) const {
        ui_.post([app = app_, end] { app->batch_ended(end); });
    }

  private:
    tk::Poster ui_;
    AudioAnalyzerApp* app_;
};

class Worker {
  public:
    Worker(std::shared_ptr<const BatchJob> job, BatchSink sink)
        : job_(std::move(job)),
          sink_(std::move(sink)),
          fractions_(job_->paths.size(), 0.0),
          running_(job_->paths.size(), false) {}

    // The worker thread's whole life.
    void run() noexcept {
        const size_t total = job_->paths.size();
        BatchEnd end;
        try {
            BatchCallbacks callbacks;
            callbacks.started = [this](size_t i) { started(i); };
            callbacks.progress = [this](size_t i, double f) { progressed(i, f); };
            callbacks.finished = [this](size_t i, MeasurementResult r) {
                finished(i, std::move(r));
            };
            run_batch(job_->paths, job_->jobs, *job_->stop, callbacks, job_->measure);
            end = batch_end(processed_, total, job_->skipped_unsupported);
        } catch (const std::exception& e) {
            end = batch_failed(processed_, total, e.what());
        } catch (...) {
            end = batch_failed(processed_, total, "unknown failure");
        }
        // The last act: without this step the controls would stay locked, so
        // it is tried until it goes out.
        for (;;) {
            try {
                sink_.ended(end);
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
        sink_.file_started(job_->first_row + i, std::move(shown), std::move(per_file));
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
        sink_.progress(bar_value());
    }

    void finished(size_t i, MeasurementResult result) {
        running_[i] = false;
        fractions_[i] = 0.0;
        // A stopped file counts as not processed.
        if (!result.stopped()) {
            ++ended_;
            ++processed_;
        }
        last_post_ = std::chrono::steady_clock::now();
        sink_.file_finished(job_->first_row + i, std::move(result), bar_value());
    }

    // (finished files + the running files' fractions) / total
    double bar_value() const {
        double sum = static_cast<double>(ended_);
        for (size_t i = 0; i < fractions_.size(); ++i)
            if (running_[i]) sum += fractions_[i];
        return sum / static_cast<double>(job_->paths.size());
    }

    std::shared_ptr<const BatchJob> job_;
    const BatchSink sink_;
    std::vector<double> fractions_;
    std::vector<bool> running_;
    size_t starts_ = 0, ended_ = 0, processed_ = 0;
    std::chrono::steady_clock::time_point last_post_{};
};

}  // namespace

AudioAnalyzerApp::~AudioAnalyzerApp() {
    ui_.close();
    if (batch_stop) batch_stop->stop();
    for (const std::string& name : commands_) {
        try {
            tcl.delete_command(name);
        } catch (...) {
        }
    }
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

    BatchPlan plan = plan_batch(files, skipped_entries);
    skipped_unsupported = plan.unsupported;
    if (plan.queue.empty()) {
        set_status(plan.unsupported > 0 ? text_no_supported(plan.unsupported)
                                        : std::string(TEXT_NO_FILES));
        return;
    }

    processing = true;
    cancelled = false;
    batch_stop = std::make_shared<process::StopSignal>();
    last_progress_text.clear();
    set_progress(0.0);
    set_button_state(select_btn, false);
    set_button_state(clear_btn, false);
    set_button_state(export_btn, false);
    set_button_state(cancel_btn, true);

    file_queue = std::move(plan.queue);

    const bool fresh = is_fresh(area_text(), guide_shown_text);
    if (fresh) {
        empty_area();
        results_.clear();
        graph_->forget_rows();
    }

    // Through the window's own handle, so it never outlives the window. The
    // worker starts as soon as its rows exist.
    ui_.post([this, fresh] {
        batch_first_ = results_.add_batch(file_queue);
        write_section(batch_first_, fresh);
        show_line_at_top(results_[batch_first_].line);
        start_worker();
    });
}

void AudioAnalyzerApp::start_worker() {
    auto job = std::make_shared<BatchJob>();
    job->paths = file_queue;
    job->first_row = batch_first_;
    job->skipped_unsupported = skipped_unsupported;
    job->jobs = std::max(jobs, 1u);
    job->stop = batch_stop;
    job->measure = measure_file;
    try {
        std::thread([worker = std::make_shared<Worker>(std::move(job), BatchSink(ui_, this))] {
            worker->run();
        }).detach();
    } catch (const std::exception& e) {
        // No worker, so nothing else would ever unlock the controls.
        batch_ended(batch_failed(0, file_queue.size(), e.what()));
    }
}

void AudioAnalyzerApp::file_started(size_t row, const std::string& status_text,
                                    std::string progress_text) {
    results_.started(row);
    set_status(status_text);
    last_progress_text = std::move(progress_text);
}

void AudioAnalyzerApp::file_finished(size_t row, MeasurementResult result, double fraction) {
    // Clear empties the model only between batches; a step that finds no
    // row has nothing left to show.
    if (row >= results_.size()) return;
    const ResultRow& ended = results_.ended(row, std::move(result));
    if (const std::optional<Cells> cells = cells_of(*ended.outcome)) write_cells(ended, *cells);
    set_progress(fraction);
    // After the row's cells, so the graph finds the row complete.
    graph_->row_ended(ended.line);
}

void AudioAnalyzerApp::batch_ended(const BatchEnd& end) {
    results_.batch_over();
    // A completed batch leaves the bar full; one that stopped early leaves
    // nothing to show.
    set_progress(end.kind == BatchEnd::Kind::Completed ? 1.0 : 0.0);
    set_status(end.text);
    graph_->batch_ended();
    unlock_controls();
}

void AudioAnalyzerApp::unlock_controls() {
    processing = false;
    set_button_state(select_btn, true);
    set_button_state(clear_btn, true);
    set_button_state(cancel_btn, false);
    if (results_.has_records()) set_button_state(export_btn, true);
    skipped_unsupported = 0;
}

void AudioAnalyzerApp::cancel_processing() {
    cancelled = true;
    if (batch_stop) batch_stop->stop();
    set_button_state(cancel_btn, false);
    set_status(TEXT_CANCELLING);
}

}  // namespace quellaro
