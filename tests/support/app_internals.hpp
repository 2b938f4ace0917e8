// The window's private state, for tests that read it or set it up as a
// batch would leave it. UI thread only, like the window itself.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace quellaro::testing {

struct AppInternals {
    explicit AppInternals(AudioAnalyzerApp& app)
        : scale(app.scale),
          processing(app.processing),
          cancelled(app.cancelled),
          file_queue(app.file_queue),
          jobs(app.jobs),
          last_progress_text(app.last_progress_text),
          results(app.results_),
          skipped_unsupported(app.skipped_unsupported),
          guide_shown_text(app.guide_shown_text),
          main_frame(app.main_frame),
          top_frame(app.top_frame),
          select_btn(app.select_btn),
          clear_btn(app.clear_btn),
          export_btn(app.export_btn),
          cancel_btn(app.cancel_btn),
          thread_label(app.thread_label),
          result_frame(app.result_frame),
          result_text(app.result_text),
          scrollbar(app.scrollbar),
          status_bar(app.status_bar),
          progress_bar(app.progress_bar),
          status_var(app.status_var) {}

    const DisplayScale& scale;
    bool& processing;
    std::atomic<bool>& cancelled;
    std::vector<std::string>& file_queue;
    unsigned& jobs;
    std::string& last_progress_text;
    ResultsModel& results;
    int& skipped_unsupported;
    const std::string& guide_shown_text;
    // Widget path names and the Tcl variable behind the status bar.
    const std::string &main_frame, &top_frame, &select_btn, &clear_btn, &export_btn, &cancel_btn,
        &thread_label, &result_frame, &result_text, &scrollbar, &status_bar, &progress_bar,
        &status_var;
};

}  // namespace quellaro::testing
