#include "engine/batch_runner.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace quellaro {

namespace {

class Runner {
  public:
    Runner(const std::vector<std::string>& paths, process::StopSignal& stop,
           const BatchCallbacks& callbacks, const MeasureFn& measure)
        : paths_(paths), stop_(stop), callbacks_(callbacks), measure_(measure) {}

    // One measuring thread: takes the next file until none is left or the
    // batch is stopped.
    void work() noexcept {
        for (;;) {
            size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                // Taking the index and announcing it under one lock keeps the
                // starts in batch order whichever thread takes them.
                if (failure_ || stop_.stopped() || next_ >= paths_.size()) return;
                index = next_++;
                if (!call([&] {
                        if (callbacks_.started) callbacks_.started(index);
                    }))
                    return;
            }
            MeasurementResult result = measure_one(index);
            std::lock_guard lock(mutex_);
            if (!call([&] {
                    if (callbacks_.finished) callbacks_.finished(index, std::move(result));
                }))
                return;
        }
    }

    void rethrow_failure() {
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    MeasurementResult measure_one(size_t index) noexcept {
        try {
            MeasureOptions options;
            options.stop = &stop_;
            if (callbacks_.progress) {
                options.on_progress = [this, index](double fraction) {
                    std::lock_guard lock(mutex_);
                    call([&] { callbacks_.progress(index, fraction); });
                };
            }
            return measure_(paths_[index], options);
        } catch (const std::exception& e) {
            return MeasurementResult::failed_without_throwing(e.what());
        } catch (...) {
            return MeasurementResult::failed_without_throwing("");
        }
    }

    // Runs a callback under the lock; a failure ends the batch: nothing new
    // starts, the running measurements are stopped, and the caller of
    // run_batch gets the exception.
    template <class F>
    bool call(F&& f) noexcept {
        if (failure_) return false;
        try {
            f();
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            stop_.stop();
            return false;
        }
    }

    const std::vector<std::string>& paths_;
    process::StopSignal& stop_;
    const BatchCallbacks& callbacks_;
    const MeasureFn& measure_;
    std::mutex mutex_;
    size_t next_ = 0;
    std::exception_ptr failure_;
};

}  // namespace

void run_batch(const std::vector<std::string>& paths, unsigned jobs, process::StopSignal& stop,
               const BatchCallbacks& callbacks, const MeasureFn& measure) {
    Runner runner(paths, stop, callbacks, measure);
    const size_t wanted = std::min<size_t>(std::max(jobs, 1u), paths.size());
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back([&runner] { runner.work(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for still measure every file.
            break;
        }
    }
    runner.work();
    for (std::thread& t : helpers) t.join();
    runner.rethrow_failure();
}

}  // namespace quellaro
