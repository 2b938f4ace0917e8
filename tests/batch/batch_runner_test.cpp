// The batch runner without a window: a measure function that the test steers
// stands in for ffmpeg, so starts, ends and stops happen exactly when wanted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/batch_runner.hpp"

namespace quellaro::testing {
namespace {

using namespace std::chrono_literals;

// Each file's measurement waits until the test releases it (or its run is
// stopped); the callbacks are logged and checked never to overlap.
class Steered {
  public:
    explicit Steered(size_t n) : released_(n, false) {}

    MeasureFn measure() {
        return [this](const std::string& path, const MeasureOptions& options) {
            const size_t i = std::stoul(path);
            {
                std::lock_guard lock(m_);
                running_ += 1;
                max_running_ = std::max(max_running_, running_);
            }
            cv_.notify_all();
            if (options.on_progress) options.on_progress(0.5);
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return released_[i] || options.stop->stopped(); });
            running_ -= 1;
            MeasurementResult r;
            if (!released_[i]) {
                r = MeasurementResult::failed(FailureKind::Stopped, "Stopped");
            } else {
                r.values.integrated_lufs = static_cast<double>(i);
            }
            return r;
        };
    }

    BatchCallbacks callbacks() {
        auto enter = [this] { EXPECT_EQ(in_callback_.fetch_add(1), 0) << "callbacks overlap"; };
        auto leave = [this] { in_callback_.fetch_sub(1); };
        return {[=, this](size_t i) {
                    enter();
                    log("start " + std::to_string(i));
                    leave();
                },
                [=, this](size_t i, double f) {
                    enter();
                    log("progress " + std::to_string(i) + " " + std::to_string(f).substr(0, 3));
                    leave();
                },
                [=, this](size_t i, MeasurementResult r) {
                    enter();
                    log((r.stopped() ? "stopped " : "end ") + std::to_string(i));
                    leave();
                }};
    }

    void release(size_t i) {
        {
            std::lock_guard lock(m_);
            released_[i] = true;
        }
        cv_.notify_all();
    }
    // Wakes the waiting measurements so they see a stop.
    void poke() {
        { std::lock_guard lock(m_); }
        cv_.notify_all();
    }

    bool wait_running(size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return running_ == n; });
    }
    bool wait_logged(const std::string& entry) {
        std::unique_lock lock(m_);
        return cv_.wait_for(
            lock, 10s, [&] { return std::find(log_.begin(), log_.end(), entry) != log_.end(); });
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(m_);
        return log_;
    }
    size_t max_running() {
        std::lock_guard lock(m_);
        return max_running_;
    }

  private:
    void log(std::string entry) {
        {
            std::lock_guard lock(m_);
            log_.push_back(std::move(entry));
        }
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<bool> released_;
    size_t running_ = 0, max_running_ = 0;
    std::vector<std::string> log_;
    std::atomic<int> in_callback_{0};
};

std::vector<std::string> numbered(size_t n) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) paths.push_back(std::to_string(i));
    return paths;
}

std::vector<std::string> only(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : log)
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
}

TEST(BatchRunner, StartsInOrderUpToJobsAtOnceAndReportsEachEndAsItComes) {
    Steered steered(4);
    process::StopSignal stop;
    std::thread batch(
        [&] { run_batch(numbered(4), 2, stop, steered.callbacks(), steered.measure()); });
    ASSERT_TRUE(steered.wait_running(2));
    // The second file ends first; the third starts in its place.
    steered.release(1);
    ASSERT_TRUE(steered.wait_logged("start 2"));
    steered.release(2);
    ASSERT_TRUE(steered.wait_logged("start 3"));
    steered.release(3);
    ASSERT_TRUE(steered.wait_logged("end 3"));
    steered.release(0);
    batch.join();

    const auto log = steered.entries();
    EXPECT_EQ(only(log, "start"),
              (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3"}));
    EXPECT_EQ(only(log, "end"), (std::vector<std::string>{"end 1", "end 2", "end 3", "end 0"}));
    EXPECT_EQ(only(log, "progress").size(), 4u);
    EXPECT_EQ(steered.max_running(), 2u);
}

TEST(BatchRunner, StopEndsTheRunningOnesAndStartsNoMore) {
    Steered steered(5);
    process::StopSignal stop;
    std::thread batch(
        [&] { run_batch(numbered(5), 3, stop, steered.callbacks(), steered.measure()); });
    ASSERT_TRUE(steered.wait_running(3));
    steered.release(0);
    ASSERT_TRUE(steered.wait_logged("start 3"));
    stop.stop();
    steered.poke();
    batch.join();

    const auto log = steered.entries();
    EXPECT_EQ(only(log, "start").size(), 4u);
    EXPECT_EQ(only(log, "end"), (std::vector<std::string>{"end 0"}));
    EXPECT_EQ(only(log, "stopped").size(), 3u);
}

TEST(BatchRunner, EdgeCounts) {
    struct Case {
        size_t files;
        unsigned jobs;
        size_t most_at_once;
    };
    // No file; jobs 0 counts as 1; more jobs than files.
    for (const Case& c : {Case{0, 4, 0}, Case{3, 0, 1}, Case{2, 8, 2}}) {
        Steered steered(c.files);
        for (size_t i = 0; i < c.files; ++i) steered.release(i);
        process::StopSignal stop;
        run_batch(numbered(c.files), c.jobs, stop, steered.callbacks(), steered.measure());
        EXPECT_EQ(only(steered.entries(), "end").size(), c.files) << c.files << "/" << c.jobs;
        EXPECT_LE(steered.max_running(), c.most_at_once) << c.files << "/" << c.jobs;
    }
}

TEST(BatchRunner, AStopBeforeTheStartMeasuresNothing) {
    Steered steered(3);
    process::StopSignal stop;
    stop.stop();
    run_batch(numbered(3), 2, stop, steered.callbacks(), steered.measure());
    EXPECT_TRUE(steered.entries().empty());
}

TEST(BatchRunner, AThrowingMeasurementIsAFailureOfThatFileOnly) {
    process::StopSignal stop;
    std::vector<std::string> errors;
    BatchCallbacks callbacks;
    callbacks.finished = [&](size_t i, MeasurementResult r) {
        errors.push_back(std::to_string(i) + ":" + (r.failure ? r.failure->text : "-"));
    };
    run_batch(numbered(2), 1, stop, callbacks, [](const std::string& path, const MeasureOptions&) {
        if (path == "0") throw std::runtime_error("broken");
        return MeasurementResult{};
    });
    EXPECT_EQ(errors, (std::vector<std::string>{"0:broken", "1:-"}));
}

TEST(BatchRunner, AThrowingCallbackStopsTheBatchAndReachesTheCaller) {
    process::StopSignal stop;
    size_t started = 0;
    BatchCallbacks callbacks;
    callbacks.started = [&](size_t i) {
        ++started;
        if (i == 1) throw std::runtime_error("no room");
    };
    EXPECT_THROW(
        run_batch(numbered(5), 1, stop, callbacks,
                  [](const std::string&, const MeasureOptions&) { return MeasurementResult{}; }),
        std::runtime_error);
    EXPECT_EQ(started, 2u);
    EXPECT_TRUE(stop.stopped());
}

}  // namespace
}  // namespace quellaro::testing
