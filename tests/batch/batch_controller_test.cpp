// The batch controller without Tk: a fake view records what it is shown,
// and the worker's steps queue until the test runs them on its own thread,
// as the window's event loop would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/batch_controller.hpp"
#include "app/batch_view.hpp"
#include "app/window_text.hpp"
#include "engine/batch_rules.hpp"

namespace quellaro {
namespace {

// The UI thread's queue: steps posted from any thread, run by run_until on
// the test's thread; dropped once closed, as the window's handle drops them.
class StepQueue {
  public:
    PostStep poster() {
        return [this](std::function<void()> step) {
            // Notified under the lock: the batch's last step may let the
            // test end and destroy this queue as soon as the lock is free.
            std::lock_guard lock(mutex_);
            if (closed_) return;
            steps_.push_back(std::move(step));
            ready_.notify_one();
        };
    }
    // Runs steps until pred holds; false after 30 s without it.
    bool run_until(const std::function<bool()>& pred) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_until(lock, give_up, [&] { return !steps_.empty(); })) return false;
            std::function<void()> step = std::move(steps_.front());
            steps_.pop_front();
            lock.unlock();
            step();
        }
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        steps_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> steps_;
    bool closed_ = false;
};

// Everything the controller shows, one line per call.
class FakeView : public BatchView {
  public:
    explicit FakeView(ResultsModel& results) : results_(results) {}

    std::vector<std::string> calls;
    std::vector<std::string> statuses;
    double progress = -1.0;
    bool fresh_table = true;
    bool ended = false;

    void show_status(std::string_view text) override {
        statuses.emplace_back(text);
        calls.push_back("status " + std::string(text));
    }
    void show_progress(double fraction) override { progress = fraction; }
    void show_batch_controls(bool running) override {
        calls.push_back(running ? "controls running" : "controls idle");
    }
    bool begin_table() override {
        calls.push_back("begin table");
        return fresh_table;
    }
    void show_new_rows(size_t first, bool with_header) override {
        // The window writes the rows on lines of its own; here they follow
        // one another from line 2 (under the titles) on.
        results_.place(first, next_line_ + (with_header ? 1 : 0));
        next_line_ += static_cast<int>(results_.size() - first) + 1;
        calls.push_back("new rows from " + std::to_string(first) +
                        (with_header ? " with header" : ""));
    }
    void show_file_rows(const FileRows& file) override {
        calls.push_back("file rows " + std::to_string(file.first) + " x" +
                        std::to_string(file.count));
    }
    void show_ended_row(const ResultRow& row) override {
        calls.push_back("ended " + row_name_text(row));
    }
    void show_batch_ended() override {
        ended = true;
        calls.push_back("batch ended");
    }
    void show_cancelling() override { calls.push_back("cancelling"); }

  private:
    ResultsModel& results_;
    int next_line_ = 1;
};

MeasurementResult two_tracks() {
    MeasurementResult file;
    for (int t = 1; t <= 2; ++t) {
        MeasurementResult track = MeasurementResult::measured({-20.0 - t, -2.0, 4.0});
        track.track = t;
        track.track_label = std::to_string(t) + "/2 stereo";
        file.tracks.push_back(std::move(track));
    }
    return file;
}

// Measures by name: "fail" fails, "tracks" has two tracks, "wait" holds
// until the batch is stopped; anything else measures -23 LUFS.
MeasurementResult fake_measure(const std::string& path, const MeasureOptions& options) {
    if (path.find("fail") != std::string::npos)
        return MeasurementResult::failed(FailureKind::Other, "Broken: " + path);
    if (path.find("tracks") != std::string::npos) return two_tracks();
    if (path.find("wait") != std::string::npos) {
        while (!options.stop->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return MeasurementResult::failed(FailureKind::Stopped, "Stopped");
    }
    if (options.on_progress) options.on_progress(0.5);
    return MeasurementResult::measured({-23.0, -1.0, 5.0});
}

class BatchControllerTest : public ::testing::Test {
  protected:
    ~BatchControllerTest() override { steps.close(); }

    bool run_to_end() {
        return steps.run_until([&] { return view.ended; });
    }

    StepQueue steps;
    ResultsModel results;
    FakeView view{results};
    BatchController batch{view, results, steps.poster()};
};

TEST_F(BatchControllerTest, BatchShowsItsRowsAsFilesEndThenUnlocksTheControls) {
    batch.set_jobs(1);
    batch.start({"/m/b_fail.wav", "/m/a.wav", "/m/c_tracks.mkv", "/m/notes.txt"}, 1, fake_measure);
    EXPECT_TRUE(batch.running());
    EXPECT_EQ(batch.state().queue,
              (std::vector<std::string>{"/m/a.wav", "/m/b_fail.wav", "/m/c_tracks.mkv"}));
    EXPECT_EQ(batch.state().skipped_unsupported, 2);
    ASSERT_TRUE(run_to_end());

    EXPECT_FALSE(batch.running());
    EXPECT_EQ(batch.state().skipped_unsupported, 0);
    EXPECT_EQ(view.progress, 1.0);
    // In batch order, one file at a time; the file with two tracks ends as
    // a row per track.
    const std::vector<std::string> expected{
        "controls running",
        "begin table",
        "new rows from 0 with header",
        "status " + text_processing_first(3, 2),
        "file rows 0 x1",
        "ended a.wav",
        "status " + text_processing(2, 3, "b_fail.wav"),
        "file rows 1 x1",
        "ended b_fail.wav",
        "status " + text_processing(3, 3, "c_tracks.mkv"),
        "file rows 2 x2",
        "ended c_tracks.mkv \u00B7 1/2 stereo",
        "ended c_tracks.mkv \u00B7 2/2 stereo",
        "status " + text_completed(3, 2),
        "batch ended",
    };
    EXPECT_EQ(view.calls, expected);
    // The model holds each outcome, the failure and both tracks included.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].state, RowState::Measured);
    EXPECT_EQ(results[1].state, RowState::Failed);
    EXPECT_EQ(results[2].outcome->values.integrated_lufs, -21.0);
    EXPECT_EQ(results[3].outcome->values.integrated_lufs, -22.0);
    EXPECT_EQ(batch.state().last_progress_text, text_processing(3, 3, "c_tracks.mkv"));

    // A second batch goes below the first, as the view's table is no longer
    // fresh.
    view.fresh_table = false;
    view.ended = false;
    view.calls.clear();
    batch.start({"/m/d.wav"}, 0, fake_measure);
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(view.calls[2], "new rows from 4");
    EXPECT_EQ(results.size(), 5u);
}

TEST_F(BatchControllerTest, StartWhileRunningIsRefusedAndCancelStopsTheBatch) {
    batch.start({"/m/wait.wav", "/m/x.wav"}, 0, fake_measure);
    ASSERT_TRUE(steps.run_until([&] { return batch.state().last_progress_text.size() > 0; }));
    const std::vector<std::string> queue = batch.state().queue;

    view.calls.clear();
    batch.start({"/m/other.wav"}, 0, fake_measure);
    EXPECT_EQ(view.calls, std::vector<std::string>{"status " + std::string(TEXT_BUSY)});
    EXPECT_EQ(batch.state().queue, queue);

    view.calls.clear();
    batch.cancel();
    EXPECT_TRUE(batch.state().cancelled);
    EXPECT_EQ(view.calls, std::vector<std::string>{"cancelling"});
    ASSERT_TRUE(run_to_end());
    EXPECT_FALSE(batch.running());
    // The stopped file counts as not processed, and the file after it
    // never started.
    EXPECT_EQ(results[0].state, RowState::Stopped);
    EXPECT_EQ(results[1].state, RowState::NotMeasured);
    EXPECT_EQ(view.statuses.back(), text_cancelled(0, 2));
    EXPECT_EQ(view.progress, 0.0);
}

TEST_F(BatchControllerTest, NothingToMeasureStartsNothingAndResetForgetsTheBatch) {
    struct Case {
        std::vector<std::string> files;
        int skipped;
        std::string status;
    } cases[] = {
        {{}, 0, std::string(TEXT_NO_FILES)},
        {{"/m/a.txt", "/m/b.doc"}, 1, text_no_supported(3)},
    };
    for (const Case& c : cases) {
        view.calls.clear();
        batch.start(c.files, c.skipped, fake_measure);
        EXPECT_FALSE(batch.running());
        EXPECT_EQ(view.calls, std::vector<std::string>{"status " + c.status});
    }

    batch.start({"/m/a.wav"}, 2, fake_measure);
    ASSERT_TRUE(run_to_end());
    batch.cancel();
    batch.reset();
    EXPECT_FALSE(batch.state().running);
    EXPECT_FALSE(batch.state().cancelled);
    EXPECT_TRUE(batch.state().queue.empty());
    EXPECT_TRUE(batch.state().last_progress_text.empty());
    EXPECT_EQ(batch.state().skipped_unsupported, 0);
}

}  // namespace
}  // namespace quellaro
