// A real Tk window with the application on it, for in-process GUI tests
// (run under Xvfb). Each test gets a fresh interpreter and window.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.hpp"
#include "app_internals.hpp"

namespace quellaro::testing {

class GuiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Runs after the interpreter exists and before the application is built
    // on it, e.g. to load tkdnd and set `drops`.
    virtual void before_app() {}
    // Whether the window is built to take drops.
    bool drops = false;

    // Runs the event loop until pred holds (or timeout_ms passes).
    bool run_until(const std::function<bool()>& pred, int timeout_ms = 60000);
    // Runs the event loop for ms milliseconds.
    void run_for(int ms);
    // Starts a batch and runs the event loop until its completion step.
    bool run_batch(const std::vector<std::string>& files, int timeout_ms = 120000);
    // Until the running batch (if any) has completed.
    bool wait_for_completion(int timeout_ms = 120000);

    // The text of every line of the results area, from line 1.
    std::vector<std::string> lines() const;
    // The tag names at a text index such as "3.0"; a value's colour tag as
    // "value_good", "value_warn" or "value_normal", the colour it shows.
    std::vector<std::string> tags_at(const std::string& index) const;
    bool has_tag(const std::string& index, const std::string& tag) const;
    // Whether a button is enabled.
    bool enabled(const std::string& button) const;

    // Lets the window lay itself out and draw.
    void settle();
    // A `winfo` figure of a widget, such as its "width".
    int winfo(const std::string& what, const std::string& widget) const;
    // The widget's edges relative to the top-level window.
    int left(const std::string& widget) const;
    int top(const std::string& widget) const;
    int right(const std::string& widget) const;
    int bottom(const std::string& widget) const;
    // The elements of a Tcl list.
    std::vector<std::string> list(const tk::Obj& value) const;

    // The window's private state.
    AppInternals internals() const { return AppInternals(*app); }
    // Export's records as the model holds them, in table order.
    std::vector<ResultRecord> records() const { return app->results().records(); }
    // The table line of the path's newest row; 0 when it has none.
    int line_of(const std::string& path) const;
    // The background tag of the path's newest row's stripe.
    std::string stripe_of(const std::string& path) const;
    // Adds rows to the model and writes them as a section, as a batch does
    // before its worker starts.
    void show_section(const std::vector<std::string>& files, bool with_header);
    // A file's cells, written into its row (the path's newest row) as a
    // batch writes them: now (UI thread), or posted from any thread, the row
    // looked up when the step runs. A path without a row stands for a row
    // the table has not written.
    void write_values(const std::string& filepath, const std::string& lufs_str,
                      const std::string& lufs_tag, const std::string& tp_str,
                      const std::string& tp_tag, const std::string& lra_str,
                      const std::string& lra_tag);
    void write_error(const std::string& filepath, const std::string& error_str,
                     const std::string& tag);
    void post_values(const std::string& filepath, const std::string& lufs_str,
                     const std::string& lufs_tag, const std::string& tp_str,
                     const std::string& tp_tag, const std::string& lra_str,
                     const std::string& lra_tag);
    void post_error(const std::string& filepath, const std::string& error_str,
                    const std::string& tag);

    std::unique_ptr<tk::Interp> interp;
    std::unique_ptr<MainWindow> app;
    // Every text written to the status bar, in order.
    std::vector<std::string> statuses;
};

}  // namespace quellaro::testing
