// What a window test reaches beyond the window's own calls, gathered from
// what the window and its components expose on purpose: the widgets' path
// names, the scale and the guide as they were built, and the model and batch
// state, to set them up as a batch would leave them. UI thread only, like
// the window.
#pragma once

#include <string>

#include "app/main_window.hpp"

namespace quellaro::testing {

struct AppInternals {
    explicit AppInternals(MainWindow& app)
        : scale(app.display_scale()),
          results(app.model_for_driving()),
          batch(app.batch().state_for_tests()),
          guide_shown_text(app.table().guide_text()),
          main_frame(app.widgets().main_frame),
          top_frame(app.widgets().top_frame),
          select_btn(app.widgets().select_btn),
          clear_btn(app.widgets().clear_btn),
          export_btn(app.widgets().export_btn),
          correct_btn(app.widgets().correct_btn),
          cancel_btn(app.status_bar().widgets().cancel_btn),
          thread_label(app.widgets().thread_label),
          result_frame(app.table().widgets().frame),
          result_text(app.table().widgets().text),
          scrollbar(app.table().widgets().scrollbar),
          status_bar(app.status_bar().widgets().bar),
          progress_bar(app.status_bar().widgets().progress_bar),
          status_var(app.status_bar().widgets().status_var),
          target_frame(app.target_bar().widgets().frame),
          target_box(app.target_bar().widgets().box),
          custom_btn(app.target_bar().widgets().custom_btn),
          rules_label(app.target_bar().widgets().rules_label),
          dual_mono_btn(app.target_bar().widgets().dual_mono_btn),
          pass_mark(app.table().widgets().pass_mark),
          fail_mark(app.table().widgets().fail_mark) {}

    const DisplayScale& scale;
    ResultsModel& results;
    BatchController::State& batch;
    const std::string& guide_shown_text;
    // Widget path names and the Tcl variable behind the status bar.
    const std::string &main_frame, &top_frame, &select_btn, &clear_btn, &export_btn, &correct_btn,
        &cancel_btn, &thread_label, &result_frame, &result_text, &scrollbar, &status_bar,
        &progress_bar, &status_var;
    // The target chooser's row, the dual-mono checkbox, and the images of
    // the pass and the fail mark.
    const std::string &target_frame, &target_box, &custom_btn, &rules_label, &dual_mono_btn,
        &pass_mark, &fail_mark;
};

}  // namespace quellaro::testing
