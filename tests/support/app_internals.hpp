// What only a window test reaches: the widgets' path names, the scale and
// the guide as the window built them, and the model and batch state, to set
// them up as a batch would leave them. UI thread only, like the window.
#pragma once

#include <string>

#include "app/main_window.hpp"

namespace quellaro::testing {

struct AppInternals {
    explicit AppInternals(MainWindow& app)
        : scale(app.scale),
          results(app.results_),
          batch(app.batch_.state_),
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
          status_var(app.status_var),
          target_frame(app.target_frame),
          target_box(app.target_box),
          custom_btn(app.custom_btn),
          rules_label(app.rules_label),
          pass_mark(app.pass_mark),
          fail_mark(app.fail_mark),
          dual_mono_btn(app.dual_mono_btn) {}

    const DisplayScale& scale;
    ResultsModel& results;
    BatchController::State& batch;
    const std::string& guide_shown_text;
    // Widget path names and the Tcl variable behind the status bar.
    const std::string &main_frame, &top_frame, &select_btn, &clear_btn, &export_btn, &cancel_btn,
        &thread_label, &result_frame, &result_text, &scrollbar, &status_bar, &progress_bar,
        &status_var;
    // The target chooser's row, and the images of a row's verdict mark.
    const std::string &target_frame, &target_box, &custom_btn, &rules_label, &pass_mark, &fail_mark;
    // The dual-mono checkbox.
    const std::string& dual_mono_btn;
};

}  // namespace quellaro::testing
