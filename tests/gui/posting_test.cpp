// The three operations other threads may call: they only post, and the
// posted steps run on the UI thread in posting order.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "gui_fixture.hpp"

namespace quellaro {
namespace {

using PostingTest = testing::GuiTest;

TEST_F(PostingTest, UpdateStatusFromAnotherThreadAppliesInPostingOrder) {
    std::thread worker([this] {
        for (int i = 1; i <= 50; ++i) app->update_status("Analyzing " + std::to_string(i));
        app->update_status("done");
    });
    worker.join();
    // Posted, not applied: only the UI thread's event loop applies them.
    EXPECT_EQ(app->status_bar().status(), "Ready");
    ASSERT_TRUE(run_until([this] { return app->status_bar().status() == "done"; }));
    ASSERT_EQ(statuses.size(), 51u);
    for (size_t i = 1; i <= 50; ++i) EXPECT_EQ(statuses[i - 1], "Analyzing " + std::to_string(i));
}

TEST_F(PostingTest, CellWritersLookUpTheRowWhenThePostedStepRuns) {
    // Posted before the row exists, from another thread: the lookup happens
    // on the UI thread, when the step runs.
    std::thread worker([this] {
        post_values("/m/late.wav", " -23.0", "value_good", "  -1.0", "value_good", "   7.0",
                    "value_normal");
        post_error("/m/late.wav", "\t(again)", "error");
        app->update_status("written");
    });
    worker.join();
    interp->eval({internals().result_text, "delete", "1.0", "end"});
    show_section({"/m/late.wav"}, true);
    EXPECT_EQ(app->table().line_text(2), "late.wav");
    ASSERT_TRUE(run_until([this] { return app->status_bar().status() == "written"; }));
    EXPECT_EQ(app->table().line_text(2), "late.wav\t -23.0\t  -1.0\t   7.0\t(again)");
}

TEST_F(PostingTest, AClosedHandleOrAGoneInterpreterDropsWhatIsPosted) {
    tk::Poster handle = interp->poster();
    tk::Poster kept = interp->poster();
    int ran = 0;
    handle.post([&] { ++ran; });
    kept.post([&] { ++ran; });
    handle.close();  // also drops the step it had queued
    std::thread([&] { handle.post([&] { ++ran; }); }).join();
    run_for(100);
    EXPECT_EQ(ran, 1);

    // A worker may still post after the window and its interpreter are gone.
    app.reset();
    interp.reset();
    std::thread([&] { kept.post([&] { ++ran; }); }).join();
    tk::pump_pending();
    EXPECT_EQ(ran, 1);
}

TEST_F(PostingTest, OnlyPostingMayComeFromAnotherThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([this] { app->status_bar().set_status("from elsewhere"); }).join(),
                 "does not own it");
    EXPECT_DEATH(std::thread([this] { interp->eval({"set", "x", 1}); }).join(), "does not own it");
}

// A step that fails has no caller; it says so on standard error rather than
// leaving the window wrong without a trace.
TEST_F(PostingTest, AFailingStepIsReportedOnStandardError) {
    ::testing::internal::CaptureStderr();
    bool after = false;
    std::thread([this, &after] {
        interp->post([] { throw std::runtime_error("the step broke"); });
        interp->post([&after] { after = true; });
    }).join();
    // Steps run in posting order: once the second has run, so has the first,
    // however slow the machine.
    EXPECT_TRUE(run_until([&] { return after; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the step broke"), std::string::npos) << err;
}

}  // namespace
}  // namespace quellaro
