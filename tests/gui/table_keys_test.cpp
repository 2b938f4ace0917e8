// The results table under a real pointer and keyboard (xdotool on the test's
// X server): whatever is typed, pasted or clicked, its text stays the
// program's, while selecting and copying still work.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app/graph_panel.hpp"
#include "gui_fixture.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::FakeFfmpegOnPath;
using testing::GuiTest;
using testing::TempDir;

const std::string HEADER = "File Name\t  LUFS\t    TP\t   LRA";
const std::string MEASURED = "\t -23.0\t -23.0\t   0.0";

class TableKeys : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        interp->eval({"wm", "geometry", ".", "+0+0"});
        settle();
    }
    const std::string& area() { return internals().result_text; }

    void xdotool(const std::vector<std::string>& words) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), words.begin(), words.end());
        const process::Outcome done = process::run(argv);
        const auto* finished = std::get_if<process::Finished>(&done);
        ASSERT_TRUE(finished && finished->exit_status == 0) << words[0];
        // Let the window take the events.
        run_for(150);
        settle();
    }
    // Moves the pointer onto the middle of the character at a text index.
    void pointer_to(const std::string& index) {
        interp->eval({area(), "see", index});
        settle();
        const auto box =
            tk::list_elements(interp->raw(), interp->eval({area(), "bbox", index}).get());
        ASSERT_EQ(box.size(), 4u) << index << " is not on screen";
        const int x = winfo("rootx", area()) + std::stoi(box[0]) + std::stoi(box[2]) / 2;
        const int y = winfo("rooty", area()) + std::stoi(box[1]) + std::stoi(box[3]) / 2;
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    }
    void click(const std::string& index, int button = 1) {
        pointer_to(index);
        xdotool({"click", std::to_string(button)});
    }
    // A click into the area, which has the keyboard from then on.
    void click_into(const std::string& index) {
        click(index);
        interp->eval({"focus", "-force", area()});
        settle();
    }
    void key(const std::string& keys) { xdotool({"key", "--clearmodifiers", keys}); }
    void select(const std::string& from, const std::string& to) {
        interp->eval({area(), "tag", "remove", "sel", "1.0", "end"});
        interp->eval({area(), "tag", "add", "sel", from, to});
    }
    std::string clipboard() { return interp->call({"clipboard", "get"}); }
    void set_clipboard(const std::string& text) {
        interp->eval({"clipboard", "clear"});
        interp->eval({"clipboard", "append", text});
    }
    // A table of three measured rows, as a batch leaves it.
    void measured_table() {
        FakeFfmpegOnPath fake;
        ASSERT_TRUE(run_batch(
            {dir.write("one.wav", ""), dir.write("two.wav", ""), dir.write("three.wav", "")}));
        ASSERT_EQ(app->table().line_text(2), "one.wav" + MEASURED);
        ASSERT_EQ(app->table().line_text(4), "two.wav" + MEASURED);
    }
    TempDir dir;
};

TEST_F(TableKeys, TypingPastingAndCuttingLeaveTheTableAsTheProgramWroteIt) {
    measured_table();
    const std::string before = app->table().area_text();
    struct Case {
        const char* keys;
        bool with_selection;  // part of a row selected first (what a cut takes)
    };
    const Case cases[] = {
        {"a", false},      {"Z", false},        {"space", false},
        {"Return", false}, {"KP_Enter", false}, {"BackSpace", false},
        {"Delete", false}, {"Tab", false},      {"BackSpace", true},
        {"Delete", true},  {"x", true},         {"ctrl+v", false},
        {"ctrl+x", true},  {"ctrl+h", false},   {"ctrl+d", false},
        {"ctrl+k", false}, {"ctrl+o", false},   {"ctrl+t", false},
        {"ctrl+i", false}, {"Insert", true},    {"alt+BackSpace", false},
        {"ctrl+z", false}, {"ctrl+y", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + (c.with_selection ? " over a selection" : ""));
        set_clipboard("PASTED\n");
        click_into("3.4");
        if (c.with_selection) select("3.2", "3.6");
        key(c.keys);
        EXPECT_EQ(app->table().area_text(), before);
    }

    // Reading goes on as before: a double click selects a word, Ctrl+C
    // copies it; a selection made otherwise goes through the virtual event;
    // Shift with a key extends the selection from the caret.
    set_clipboard("nothing yet");
    pointer_to("4.1");
    xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_EQ(interp->call({area(), "get", "sel.first", "sel.last"}), "two");
    interp->eval({"focus", "-force", area()});
    key("ctrl+c");
    EXPECT_EQ(clipboard(), "two");
    // A measured row starts with its verdict mark, an image that takes one
    // index and copies as nothing: "two" ends at 4.4.
    select("3.0", "4.4");
    interp->eval({"event", "generate", area(), "<<Copy>>"});
    EXPECT_EQ(clipboard(), "three.wav" + MEASURED + "\ntwo");
    interp->eval({area(), "tag", "remove", "sel", "1.0", "end"});
    interp->eval({area(), "mark", "set", "insert", "2.0"});
    key("shift+End");
    key("ctrl+c");
    EXPECT_EQ(clipboard(), "one.wav" + MEASURED);
    // The graph's keys still pick rows.
    click_into("2.2");
    key("Down");
    EXPECT_EQ(app->graph_panel().selected_line(), 3);
    key("Return");
    EXPECT_TRUE(app->graph_panel().is_open());
    key("Escape");
    EXPECT_FALSE(app->graph_panel().is_open());
    EXPECT_EQ(app->table().area_text(), before);
}

TEST_F(TableKeys, MiddleClickDoesNotPasteTheSelection) {
    measured_table();
    const std::string before = app->table().area_text();
    click_into("2.3");
    // The area's own selection is the primary selection a middle click
    // would paste.
    select("2.0", "2.5");
    click("4.2", 2);
    click("1.3", 2);
    EXPECT_EQ(app->table().area_text(), before);
}

TEST_F(TableKeys, ReturnOnTheGuideKeepsTheHeaderOfTheNextBatch) {
    const std::string guide = app->table().area_text();
    click_into("3.4");
    key("Return");
    EXPECT_EQ(app->table().area_text(), guide);
    measured_table();
    EXPECT_EQ(app->table().line_text(1), HEADER);
}

TEST_F(TableKeys, ReturnOnTheHeaderDuringABatchShiftsNoLaterResult) {
    FakeFfmpegOnPath fake;
    std::vector<std::string> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
        files.push_back(dir.write(name, ""));
        dir.write(std::string(name) + ".fake", "sleep 1500\nframes 20\n");
    }
    app->use_jobs(1);
    app->process_files(files);
    ASSERT_TRUE(run_until([&] { return app->table().line_text(1) == HEADER; }));
    click_into("1.2");
    key("Return");
    key("Return");
    key("BackSpace");
    ASSERT_TRUE(wait_for_completion());
    const std::vector<std::string> rows = lines();
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0], HEADER);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(rows[i + 1], std::string(1, static_cast<char>('a' + i)) + ".wav" + MEASURED);
}

}  // namespace
}  // namespace quellaro
