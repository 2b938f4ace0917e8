// The batch controller: starting a batch, the worker that measures up to
// `jobs` files at once, the steps it posts, its end and Cancel.
#include "app/batch_controller.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "app/window_text.hpp"
#include "engine/batch_rules.hpp"
#include "engine/batch_runner.hpp"
#include "engine/text_rules.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

namespace {

// Everything the worker needs, fixed when it starts: it reads no field of the
// controller, and reaches it only by posting.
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

// All the worker may do: post these steps, which are dropped once the view
// is gone. The controller is named only inside the steps, which run on the
// UI thread.
class BatchSink {
  public:
    BatchSink(PostStep post, BatchController* batch) : post_(std::move(post)), app_(batch) {}

    void file_started(size_t row, std::string shown, std::string per_file) const {
        post_(
            [app = app_, row, shown = std::move(shown), per_file = std::move(per_file)]() mutable {
                app->file_started(row, shown, std::move(per_file));
            });
    }
    void progress(double value) const {
        post_([app = app_, value] { app->progress(value); });
    }
    // The file's one outcome, whole: what the table and the graph show of it
    // is made from it on the UI thread.
    void file_finished(size_t row, MeasurementResult result, double value) const {
        post_([app = app_, row, result = std::move(result), value]() mutable {
            app->file_finished(row, std::move(result), value);
        });
    }
    void ended(const BatchEnd& end) const {
        post_([app = app_, end] { app->ended(end); });
    }

  private:
    PostStep post_;
    BatchController* app_;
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

BatchController::BatchController(BatchView& view, ResultsModel& results, PostStep post)
    : view_(view), results_(results), post_(std::move(post)) {}

BatchController::~BatchController() {
    if (stop_) stop_->stop();
}

void BatchController::set_jobs(unsigned n) {
    jobs_ = std::max(n, 1u);
}

void BatchController::start(const std::vector<std::string>& files, int skipped_entries,
                            const MeasureFn& measure) {
    if (state_.running) {
        view_.show_status(TEXT_BUSY);
        return;
    }

    BatchPlan plan = plan_batch(files, skipped_entries);
    state_.skipped_unsupported = plan.unsupported;
    if (plan.queue.empty()) {
        view_.show_status(plan.unsupported > 0 ? text_no_supported(plan.unsupported)
                                               : std::string(TEXT_NO_FILES));
        return;
    }

    state_.running = true;
    state_.cancelled = false;
    stop_ = std::make_shared<process::StopSignal>();
    state_.last_progress_text.clear();
    state_.queue = std::move(plan.queue);
    view_.show_progress(0.0);
    view_.show_batch_controls(true);
    const bool fresh = view_.begin_table();

    // Through the view's own handle, so it never outlives the view. The
    // worker starts as soon as its rows exist, with the settings as they
    // stood when the batch was asked for.
    post_([this, fresh, measure, dual_mono = dual_mono_] {
        first_row_ = results_.add_batch(state_.queue);
        view_.show_new_rows(first_row_, fresh);
        start_worker(measure, dual_mono);
    });
}

void BatchController::start_worker(const MeasureFn& measure, bool dual_mono) {
    auto job = std::make_shared<BatchJob>();
    job->paths = state_.queue;
    job->first_row = first_row_;
    job->skipped_unsupported = state_.skipped_unsupported;
    job->jobs = jobs_;
    job->stop = stop_;
    job->measure = [measure, dual_mono](const std::string& path, const MeasureOptions& options) {
        MeasureOptions with_settings = options;
        with_settings.dual_mono = dual_mono;
        return measure(path, with_settings);
    };
    try {
        std::thread([worker = std::make_shared<Worker>(std::move(job), BatchSink(post_, this))] {
            worker->run();
        }).detach();
    } catch (const std::exception& e) {
        // No worker, so nothing else would ever unlock the controls.
        ended(batch_failed(0, state_.queue.size(), e.what()));
    }
}

void BatchController::file_started(size_t row, const std::string& status_text,
                                   std::string progress_text) {
    results_.started(row);
    view_.show_status(status_text);
    state_.last_progress_text = std::move(progress_text);
}

void BatchController::progress(double fraction) {
    view_.show_progress(fraction);
}

void BatchController::file_finished(size_t row, MeasurementResult result, double fraction) {
    // Clear empties the model only between batches; a step that finds no
    // row has nothing left to show.
    if (results_.file_rows(row).count == 0) return;
    results_.ended(row, std::move(result));
    const FileRows file = results_.file_rows(row);
    view_.show_file_rows(file);
    for (size_t k = 0; k < file.count; ++k) view_.show_ended_row(results_[file.first + k]);
    view_.show_progress(fraction);
}

void BatchController::ended(const BatchEnd& end) {
    results_.batch_over();
    // A completed batch leaves the bar full; one that stopped early leaves
    // nothing to show.
    view_.show_progress(end.kind == BatchEnd::Kind::Completed ? 1.0 : 0.0);
    view_.show_status(end.text);
    state_.running = false;
    state_.skipped_unsupported = 0;
    view_.show_batch_ended();
}

void BatchController::cancel() {
    state_.cancelled = true;
    if (stop_) stop_->stop();
    view_.show_cancelling();
}

void BatchController::reset() {
    state_ = State{};
}

}  // namespace quellaro
