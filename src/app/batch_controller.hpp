// The batch: its plan, its rows in the results model, the worker that
// measures up to `jobs` files at once, and one typed outcome per finished
// file, posted once to the UI thread, where the model takes it and the
// window shows it. Cancel and Clear end here too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/batch_view.hpp"
#include "engine/batch_rules.hpp"
#include "engine/batch_runner.hpp"
#include "engine/results_model.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"

namespace quellaro {

class BatchController {
  public:
    // What a batch leaves behind it, read by the window (the busy drop's
    // status text) and by tests.
    struct State {
        bool running = false;
        bool cancelled = false;
        // The running (or last) batch's files, in batch order.
        std::vector<std::string> queue;
        // The per-file progress text of the file that started last, for the
        // status bar to return to after a refused drop.
        std::string last_progress_text;
        int skipped_unsupported = 0;
    };

    // `view` shows the batch; `results` takes its rows; `post` takes the
    // worker's steps to the UI thread, and drops them once the view is gone.
    BatchController(BatchView& view, ResultsModel& results, PostStep post);
    // Stops a running batch; its worker outlives the controller only as far
    // as ending its measurements.
    ~BatchController();
    BatchController(const BatchController&) = delete;
    BatchController& operator=(const BatchController&) = delete;

    // Plans a batch from paths (`skipped_entries`: entries of dropped
    // folders that were no files, counted with the unsupported files) and
    // starts it once its rows are written; while one runs, says so instead.
    void start(const std::vector<std::string>& files, int skipped_entries,
               const MeasureFn& measure);
    void cancel();
    // Clear: the batch state as at the start.
    void reset();

    const State& state() const { return state_; }
    bool running() const { return state_.running; }
    // How many files a batch measures at once (at least one).
    unsigned jobs() const { return jobs_; }
    void set_jobs(unsigned n);
    // Whether mono tracks are measured as two loudspeakers play them. Taken
    // as a batch starts: a change while one runs holds from the next on.
    bool dual_mono() const { return dual_mono_; }
    void set_dual_mono(bool on) { dual_mono_ = on; }

    // The worker's steps, on the UI thread; `row` counts in the model.
    void file_started(size_t row, const std::string& status_text, std::string progress_text);
    void progress(double fraction);
    // The file's one outcome: the model takes it (a file with several audio
    // tracks grows into a row per track), and the window makes the rows'
    // names, cells and colours from the model's rows. `row` is the file's
    // number in the model, as add_batch gave it.
    void file_finished(size_t row, MeasurementResult result, double fraction);
    void ended(const BatchEnd& end);

    // Sets up the state as a batch would leave it, for tests of what the
    // window does meanwhile (a refused drop, Clear).
    State& state_for_tests() { return state_; }

  private:
    void start_worker(const MeasureFn& measure, bool dual_mono);

    BatchView& view_;
    ResultsModel& results_;
    PostStep post_;
    State state_;
    unsigned jobs_ = 1;
    bool dual_mono_ = false;
    // Where the running batch's rows begin in the model.
    size_t first_row_ = 0;
    // Stops the running batch; a new one for every batch.
    std::shared_ptr<process::StopSignal> stop_;
};

}  // namespace quellaro
