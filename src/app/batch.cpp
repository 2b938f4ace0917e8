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
    std::vector<AudioAnalyzerApp::Row> rows;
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

    void show_line_at_top(int line) const {
        ui_.post([app = app_, line] { app->show_line_at_top(line); });
    }
    void file_started(std::string shown, std::string per_file) const {
        ui_.post([app = app_, shown = std::move(shown), per_file = std::move(per_file)]() mutable {
            app->_file_started(shown, std::move(per_file));
        });
    }
    void progress(double value) const {
        ui_.post([app = app_, value] { app->set_progress(value); });
    }
    void file_finished(size_t index, const AudioAnalyzerApp::Row& row,
                       std::optional<AudioAnalyzerApp::Cells> cells,
                       std::optional<ResultRecord> record, double value) const {
        ui_.post([app = app_, index, row, cells = std::move(cells), record = std::move(record),
                  value]() mutable {
            app->_file_finished(index, row, cells, std::move(record), value);
        });
    }
    // After the row's cells, so the graph finds the row complete.
    void row_ended(int line, RowOutcome outcome) const {
        ui_.post([app = app_, line, outcome = std::move(outcome)]() mutable {
            app->graph_panel().row_ended(line, std::move(outcome));
        });
    }
    void ended(const BatchEnd& end) const {
        ui_.post([app = app_, end] { app->_batch_ended(end); });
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
            if (!job_->rows.empty() && job_->rows.front().line > 0) {
                const int line = job_->rows.front().line;
                sink_.show_line_at_top(line);
            }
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
        sink_.file_started(std::move(shown), std::move(per_file));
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
        const std::string& path = job_->paths[i];
        const AudioAnalyzerApp::Row& row = job_->rows[i];
        std::optional<AudioAnalyzerApp::Cells> cells;
        std::optional<ResultRecord> record = record_for(path, result);
        if (record) {
            ++ended_;
            ++processed_;
            cells.emplace();
            if (result.failure) {
                cells->error = error_cell_text(*result.failure);
            } else {
                const Loudness& v = result.values;
                cells->values = {format_value(v.integrated_lufs),
                                 std::string(lufs_tag(v.integrated_lufs)),
                                 format_value(v.true_peak),
                                 std::string(tp_tag(v.true_peak)),
                                 format_value(v.lra),
                                 std::string(lra_tag(v.lra))};
            }
        }
        last_post_ = std::chrono::steady_clock::now();
        RowOutcome outcome = RowOutcome::of(result);
        sink_.file_finished(i, row, std::move(cells), std::move(record), bar_value());
        // A stopped file's row stays without cells, and says so under the graph.
        if (row.line > 0) sink_.row_ended(row.line, std::move(outcome));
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
    file_lines.clear();
    file_bg_tags.clear();

    if (is_fresh(area_text(), guide_shown_text)) {
        empty_area();
        show_header = true;
        data_row_count = 0;
        results_data.clear();
        graph_->forget_rows();
    } else {
        show_header = false;
    }

    // Both through the window's own handle, so neither outlives the window.
    ui_.post([this] { _setup_table_display(file_queue); });
    // Through the queue once more, so the start follows every step posted
    // before it, the table section included.
    ui_.after(100, [this, ui = ui_] { ui.post([this] { start_worker(); }); });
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
    record_order_ = RecordOrder(file_queue.size());
    try {
        std::thread([worker = std::make_shared<Worker>(std::move(job), BatchSink(ui_, this))] {
            worker->run();
        }).detach();
    } catch (const std::exception& e) {
        // No worker, so nothing else would ever unlock the controls.
        _batch_ended(batch_failed(0, file_queue.size(), e.what()));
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
    record_order_.ended(index, std::move(record), results_data);
    set_progress(fraction);
}

void AudioAnalyzerApp::_batch_ended(const BatchEnd& end) {
    record_order_.flush(results_data);
    record_order_ = RecordOrder();
    // A completed batch leaves the bar full; one that stopped early leaves
    // nothing to show.
    set_progress(end.kind == BatchEnd::Kind::Completed ? 1.0 : 0.0);
    set_status(end.text);
    graph_->batch_ended();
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
