// Several files measured at once on a real window: the fake ffmpeg sleeps a
// different time per file, so measurements end out of batch order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "batch_fixture.hpp"
#include "measure/process.hpp"

namespace quellaro::testing {
namespace {

using Strings = std::vector<std::string>;

const std::string MEASURED = "\t -23.0\t -23.0\t   0.0";

class BatchParallel : public BatchTest {
  protected:
    // Runs the event loop until the batch completes, sampling the progress
    // bar at every turn.
    bool complete_sampling_bar() {
        return run_until([&] {
            bar.push_back(app->status_bar().progress());
            return !app->batch().running();
        });
    }

    bool rising(const std::vector<double>& values) {
        for (size_t i = 1; i < values.size(); ++i)
            if (values[i] < values[i - 1]) return false;
        return true;
    }

    // The process id a fake wrote, or 0.
    static pid_t pid_in(const std::string& pidfile) {
        pid_t pid = 0;
        std::ifstream(pidfile) >> pid;
        return pid;
    }

    static bool alive(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }

    std::vector<double> bar;
};

TEST_F(BatchParallel, RecordsStayInBatchOrderWhenMeasurementsEndOutOfIt) {
    FakeFfmpegOnPath fake;
    app->batch().set_jobs(3);
    // a is the slowest and d fails, so the rows fill as c, b/d/e, a.
    const std::string a = fake_file("a.wav", slow(dir.file("a.pid"), 2500));
    const std::string b = fake_file("b.wav", slow(dir.file("b.pid"), 800));
    const std::string c = fake_file("c.wav");
    const std::string d = fake_file("d.wav", "exit 1\n---\nd.wav: Invalid data\n");
    const std::string e = fake_file("e.wav");
    app->process_files({e, d, c, b, a});

    // c ends while a still runs: its cells come first.
    ASSERT_TRUE(
        run_until([&] { return app->table().line_text(4).find('\t') != std::string::npos; }));
    EXPECT_EQ(app->table().line_text(2), "a.wav");
    ASSERT_TRUE(complete_sampling_bar());

    EXPECT_EQ(lines(),
              (Strings{lines()[0], "a.wav" + MEASURED, "b.wav" + MEASURED, "c.wav" + MEASURED,
                       "d.wav\t(ffmpeg error)", "e.wav" + MEASURED, ""}));
    Strings names;
    for (const ResultRecord& r : records()) names.push_back(r.filename);
    EXPECT_EQ(names, (Strings{"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}));
    EXPECT_EQ(records()[3].error, std::optional<std::string>("ffmpeg error"));
    // Texts as files start, counted by starts, then the closing text.
    EXPECT_EQ(statuses, (Strings{"Processing (1/5): a.wav", "Processing (2/5): b.wav",
                                 "Processing (3/5): c.wav", "Processing (4/5): d.wav",
                                 "Processing (5/5): e.wav", "Completed: 5 files"}));
    EXPECT_TRUE(rising(bar));
    EXPECT_EQ(app->status_bar().progress(), 1.0);
    EXPECT_TRUE(enabled(internals().export_btn));
}

TEST_F(BatchParallel, OneJobMeasuresInTableOrder) {
    FakeFfmpegOnPath fake;
    app->batch().set_jobs(1);
    const std::string a = fake_file("a.wav", slow(dir.file("a.pid"), 600));
    const std::string b = fake_file("b.wav");
    const std::string c = fake_file("c.wav", slow(dir.file("c.pid"), 300));
    app->process_files({c, "notes.txt", b, a});
    Strings filled;  // rows in the order they got their cells
    ASSERT_TRUE(run_until([&] {
        for (int line = 2; line <= 4; ++line) {
            const std::string t = app->table().line_text(line);
            const std::string name = t.substr(0, t.find('\t'));
            if (t.find('\t') != std::string::npos &&
                std::find(filled.begin(), filled.end(), name) == filled.end())
                filled.push_back(name);
        }
        return !app->batch().running();
    }));
    EXPECT_EQ(filled, (Strings{"a.wav", "b.wav", "c.wav"}));
    EXPECT_EQ(statuses,
              (Strings{"Processing 3 files (skipped 1 unsupported file)", "Processing (2/3): b.wav",
                       "Processing (3/3): c.wav", "Completed: 3 files (skipped 1 unsupported)"}));
    EXPECT_EQ(fake.runs().size(), 3u);
}

TEST_F(BatchParallel, CancelStopsEveryRunningFileAndStartsNoMore) {
    FakeFfmpegOnPath fake;
    app->batch().set_jobs(3);
    Strings paths, pids;
    for (const char* n : {"a", "b", "c", "d", "e"}) {
        pids.push_back(dir.file(std::string(n) + ".pid"));
        paths.push_back(fake_file(std::string(n) + ".wav", slow(pids.back(), 1500)));
    }
    app->process_files(paths);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(wait_for_file(pids[i]));
    app->cancel_processing();
    EXPECT_EQ(app->status_bar().status(), "Cancelling...");
    ASSERT_TRUE(complete_sampling_bar());

    EXPECT_EQ(app->status_bar().status(), "Cancelled: 0/5 files processed, 5 files skipped");
    const Strings l = lines();
    EXPECT_EQ(Strings(l.begin() + 1, l.begin() + 6),
              (Strings{"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}));
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(enabled(internals().export_btn));
    EXPECT_TRUE(enabled(internals().select_btn));
    EXPECT_EQ(fake.runs().size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(pids[3]));
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(alive(pid_in(pids[i]))) << paths[i];
    EXPECT_EQ(app->status_bar().progress(), 0.0);
}

TEST_F(BatchParallel, TheBarRisesWithEachFilesOwnProgressAndEndsFull) {
    app->batch().set_jobs(2);
    // Progress as ffmpeg's output would give it: many small steps.
    app->measure_file = [](const std::string&, const MeasureOptions& options) {
        for (int step = 1; step <= 400; ++step) {
            if (options.on_progress) options.on_progress(step / 400.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        MeasurementResult r;
        r.values.integrated_lufs = -23.0;
        return r;
    };
    app->process_files({dir.file("a.wav"), dir.file("b.wav"), dir.file("c.wav")});
    ASSERT_TRUE(complete_sampling_bar());
    EXPECT_TRUE(rising(bar));
    // The bar moved inside files, not only as they ended.
    bool between = false;
    for (double v : bar) between = between || (v > 0.0 && v < 1.0 / 3.0);
    EXPECT_TRUE(between);
    EXPECT_EQ(app->status_bar().progress(), 1.0);
    EXPECT_EQ(app->status_bar().status(), "Completed: 3 files");

    app->clear_output();
    EXPECT_EQ(app->status_bar().progress(), 0.0);
}

TEST_F(BatchParallel, ClosingTheWindowWithSeveralRunningLeavesNoProcess) {
    FakeFfmpegOnPath fake;
    app->batch().set_jobs(3);
    Strings pids, paths;
    for (const char* n : {"a", "b", "c", "d"}) {
        pids.push_back(dir.file(std::string(n) + ".pid"));
        paths.push_back(fake_file(std::string(n) + ".wav", slow(pids.back(), 300000)));
    }
    app->process_files(paths);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(wait_for_file(pids[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // As the program does when its window closes: the window and the
    // interpreter go while the measurements wait, then every child is
    // stopped. The worker then posts into nothing.
    app.reset();
    interp.reset();
    process::terminate_all_and_refuse_new();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto any_alive = [&] {
        for (size_t i = 0; i < 3; ++i)
            if (alive(pid_in(pids[i]))) return true;
        return false;
    };
    while (any_alive() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(any_alive());
    // The worker ends and posts its last steps; give it the time to.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(pids[3]));
}

}  // namespace
}  // namespace quellaro::testing
