// The results table on a real Tk text widget: sections, stripes, shortened
// names, cells at the tab stops, and texts that must stay on their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gui_fixture.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::GuiTest;

const std::string HEADER = "File Name\t  LUFS\t    TP\t   LRA";
const std::string SEPARATOR(93, '-');

class TableTest : public GuiTest {
  protected:
    // A fresh table, as a batch starts one on an area that holds the guide.
    void fresh_table(const std::vector<std::string>& files) {
        interp->eval({internals().result_text, "delete", "1.0", "end"});
        internals().results.clear();
        show_section(files, true);
    }
    void append_section(const std::vector<std::string>& files) { show_section(files, false); }
    // x of a character relative to the start of the text, in pixels.
    int x_of(const std::string& index) {
        const std::string line =
            interp->call({internals().result_text, "index", index + " linestart"});
        return bbox_x(index) - bbox_x(line);
    }
    int bbox_x(const std::string& index) {
        const auto box = tk::list_elements(
            interp->raw(), interp->eval({internals().result_text, "bbox", index}).get());
        EXPECT_EQ(box.size(), 4u) << index << " is not visible";
        return box.empty() ? -1 : std::stoi(box[0]);
    }
    int right_of(const std::string& index) {
        const auto box = tk::list_elements(
            interp->raw(), interp->eval({internals().result_text, "bbox", index}).get());
        return box.empty() ? -1
                           : std::stoi(box[0]) + std::stoi(box[2]) - bbox_x(index + " linestart");
    }
    // The index just after the n-th tab of a line (n from 1).
    std::string after_tab(int line, int n) {
        std::string at = std::to_string(line) + ".0";
        for (int i = 0; i < n; ++i) {
            at = interp->call({internals().result_text, "search", "-exact", "\t", at,
                               std::to_string(line) + ".end"});
            EXPECT_FALSE(at.empty()) << "line " << line << " has no tab " << n;
            at = interp->call({internals().result_text, "index", at + " + 1 chars"});
        }
        return at;
    }
    std::string range_text(const std::string& from, const std::string& to) {
        return interp->call({internals().result_text, "get", from, to});
    }
    bool stripe_only(const std::string& index, const std::string& stripe) {
        return tags_at(index) == std::vector<std::string>{stripe};
    }
};

TEST_F(TableTest, FreshTableHasHeaderThenStripedRowsWithRecordedLines) {
    const std::vector<std::string> files{"/m/b.wav", "/m/a.flac", "/m/c.mp3"};
    fresh_table(files);

    EXPECT_EQ(lines(), (std::vector<std::string>{HEADER, "b.wav", "a.flac", "c.mp3", ""}));
    for (const char* index : {"1.0", "1.10", "1.end"}) {
        EXPECT_TRUE(has_tag(index, "header")) << index;
        EXPECT_TRUE(has_tag(index, "bg_header")) << index;
    }
    const char* stripes[] = {"bg_odd", "bg_even", "bg_odd"};
    for (size_t i = 0; i < 3; ++i) {
        const int row = static_cast<int>(i) + 2;
        const std::string line = std::to_string(row);
        EXPECT_EQ(line_of(files[i]), row);
        EXPECT_EQ(stripe_of(files[i]), stripes[i]);
        EXPECT_TRUE(has_tag(line + ".0", "filename"));
        EXPECT_TRUE(has_tag(line + ".0", stripes[i]));
        // The line break carries the stripe alone, so the colour runs on to
        // the right edge and the name's font stops at the name.
        EXPECT_TRUE(stripe_only(line + ".end", stripes[i])) << line;
        // A row waiting for its cells holds no tab.
        EXPECT_EQ(app->table().line_text(row).find('\t'), std::string::npos);
    }
    EXPECT_EQ(app->results().size(), 3u);
}

TEST_F(TableTest, AppendedSectionHasSeparatorAndContinuesTheStripes) {
    fresh_table({"/m/1.wav", "/m/2.wav", "/m/3.wav"});
    append_section({"/n/4.wav", "/n/5.wav"});

    const auto all = lines();
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[4], SEPARATOR);
    EXPECT_EQ(all[5], "4.wav");
    EXPECT_EQ(all[6], "5.wav");
    EXPECT_EQ(tags_at("5.0"), std::vector<std::string>{"label"});
    EXPECT_EQ(tags_at("5.end"), std::vector<std::string>{"label"});
    EXPECT_EQ(line_of("/n/4.wav"), 6);
    EXPECT_EQ(line_of("/n/5.wav"), 7);
    EXPECT_EQ(stripe_of("/n/4.wav"), "bg_even");
    EXPECT_EQ(stripe_of("/n/5.wav"), "bg_odd");
    EXPECT_TRUE(has_tag("6.0", "bg_even"));
    EXPECT_TRUE(has_tag("7.0", "bg_odd"));
    EXPECT_EQ(line_of("/m/3.wav"), 4);  // earlier rows keep their numbers
    EXPECT_EQ(app->results().size(), 5u);

    // A table that starts afresh starts the stripes afresh.
    internals().results.clear();
    show_section({"/o/6.wav"}, true);
    EXPECT_EQ(app->table().line_text(8), HEADER);
    EXPECT_EQ(stripe_of("/o/6.wav"), "bg_odd");
    EXPECT_EQ(line_of("/o/6.wav"), 9);
}

TEST_F(TableTest, SeparatorContinuesALastLineTheUserTyped) {
    fresh_table({"/m/1.wav"});
    interp->eval({internals().result_text, "insert", "end", "note"});
    append_section({"/m/2.wav"});
    EXPECT_EQ(app->table().line_text(3), "note" + SEPARATOR);
    EXPECT_EQ(app->table().line_text(4), "2.wav");
    EXPECT_EQ(line_of("/m/2.wav"), 4);
}

TEST_F(TableTest, SeparatorOnAnEmptyAreaIsLineOne) {
    interp->eval({internals().result_text, "delete", "1.0", "end"});
    append_section({"/m/1.wav"});
    EXPECT_EQ(lines(), (std::vector<std::string>{SEPARATOR, "1.wav", ""}));
    EXPECT_EQ(line_of("/m/1.wav"), 2);
}

TEST_F(TableTest, LongNamesAreShortenedToFortyColumns) {
    std::string jp21;
    for (int i = 0; i < 21; ++i) jp21 += "音";
    std::string jp18;
    for (int i = 0; i < 18; ++i) jp18 += "音";
    const std::string n40(40, 'x');
    const std::string n41 = std::string(37, 'y') + "abcd";
    fresh_table({"/m/" + n40, "/m/" + n41, "/m/" + jp21});
    EXPECT_EQ(app->table().line_text(2), n40);
    EXPECT_EQ(app->table().line_text(3), std::string(37, 'y') + "...");
    EXPECT_EQ(app->table().line_text(4), jp18 + "...");
    // Rows stay addressed by the full path, not the shown name.
    EXPECT_EQ(line_of("/m/" + n41), 3);
}

TEST_F(TableTest, CellsStartAtTheTabStopsOnTheRowsStripe) {
    fresh_table({"/m/loud.wav", "/m/日本語の曲名.wav", "/m/short.wav"});
    write_values("/m/loud.wav", " -14.2", "value_warn", "  -0.4", "value_warn", "   6.1",
                 "value_normal");
    write_values("/m/日本語の曲名.wav", " -23.0", "value_good", "  -1.0", "value_good", "   N/A",
                 "value_normal");
    write_error("/m/short.wav", "\t(Too short)", "error");
    settle();

    EXPECT_EQ(app->table().line_text(2), "loud.wav\t -14.2\t  -0.4\t   6.1");
    EXPECT_EQ(app->table().line_text(3), "日本語の曲名.wav\t -23.0\t  -1.0\t   N/A");
    EXPECT_EQ(app->table().line_text(4), "short.wav\t(Too short)");

    const int stops[] = {450, 530, 610};
    for (int line : {1, 2, 3})
        for (int cell = 1; cell <= 3; ++cell)
            EXPECT_EQ(x_of(after_tab(line, cell)), stops[cell - 1])
                << "line " << line << " cell " << cell;
    EXPECT_EQ(x_of(after_tab(4, 1)), 450);

    // Titles end above the last character of their column's values.
    for (int cell = 1; cell <= 3; ++cell) {
        const std::string title_end = after_tab(1, cell) + " + 5 chars";
        EXPECT_EQ(right_of(title_end), right_of(after_tab(2, cell) + " + 5 chars")) << cell;
        EXPECT_EQ(right_of(title_end), right_of(after_tab(3, cell) + " + 5 chars")) << cell;
    }

    // Values carry their colour and the stripe; tabs and the line break the
    // stripe alone.
    struct Piece {
        std::string index;
        std::vector<std::string> tags;
    } pieces[] = {
        {after_tab(2, 1), {"value_warn", "bg_odd"}},
        {after_tab(2, 3) + " + 5 chars", {"value_normal", "bg_odd"}},
        {after_tab(3, 2), {"value_good", "bg_even"}},
        {"2.8", {"bg_odd"}},  // the first tab
        {after_tab(2, 1) + " + 6 chars", {"bg_odd"}},
        {"2.end", {"bg_odd"}},
        {"3.end", {"bg_even"}},
        {"4.9", {"error", "bg_odd"}},  // the error text's own tab
        {"4.end - 1 chars", {"error", "bg_odd"}},
        {"4.end", {"bg_odd"}},
    };
    for (const Piece& p : pieces) {
        auto tags = tags_at(p.index);
        std::sort(tags.begin(), tags.end());
        auto expected = p.tags;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tags, expected) << p.index;
    }
}

TEST_F(TableTest, RepeatedWritesAppendAndUnknownPathsWriteNothing) {
    fresh_table({"/m/a.wav", "/m/b.wav"});
    write_error("/m/a.wav", "\t(first)", "error");
    write_error("/m/a.wav", "\t(second)", "error");
    EXPECT_EQ(app->table().line_text(2), "a.wav\t(first)\t(second)");

    const std::string before = app->table().area_text();
    write_values("/m/elsewhere.wav", " -23.0", "value_good", "  -1.0", "value_good", "   7.0",
                 "value_normal");
    write_error("/m/elsewhere.wav", "\t(Too short)", "error");
    write_error("/m/A.wav", "\t(Too short)", "error");  // keys are exact
    // A row the model holds but the table has not written has no line yet.
    internals().results.add_batch({"/m/unwritten.wav"});
    write_error("/m/unwritten.wav", "\t(Too short)", "error");
    EXPECT_EQ(app->table().area_text(), before);
}

TEST_F(TableTest, LineBreaksAndTabsInNamesAndCellsStayOnTheirLine) {
    const std::vector<std::string> files{"/m/two\nlines.wav", "/m/cr\r\nlf.wav", "/m/tab\there.wav",
                                         "/m/plain.wav"};
    fresh_table(files);
    write_error(files[0], "\tfailed:\nsecond line\r\n", "error");
    write_values(files[1], " -23.0\n", "value_good", "  -1.0", "value_good", "\r7.0",
                 "value_normal");
    write_error(files[3], "\t(Too short)", "error");

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           HEADER,
                           "two\u240Alines.wav\tfailed:\u240Asecond line\u240D\u240A",
                           "cr\u240D\u240Alf.wav\t -23.0\u240A\t  -1.0\t\u240D7.0",
                           "tab\u2409here.wav",  // no tab: still waiting for its cells
                           "plain.wav\t(Too short)",
                           "",
                       }));
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(line_of(files[i]), int(i) + 2);
}

TEST_F(TableTest, NamesAndTextsThatLookLikeScriptAreShownLiterally) {
    const testing::TempDir dir;
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::vector<std::string> files{"/m/[exec touch x].wav", "/m/$env(HOME) {a}.wav",
                                         "/m/{unbalanced.wav", "/m/back\\slash \"quoted\";.wav",
                                         "/m/%D %W.wav"};
    fresh_table(files);
    write_error(files[0], "\t[exec touch y]", "error");
    write_values(files[1], "$x", "value_good", "[exec touch z]", "value_good", "{", "value_normal");
    app->update_status("[exec touch w] $env(HOME)");
    ASSERT_TRUE(run_until([this] { return app->status_bar().status().starts_with("[exec"); }));
    std::filesystem::current_path(saved);

    EXPECT_EQ(lines(), (std::vector<std::string>{
                           HEADER,
                           "[exec touch x].wav\t[exec touch y]",
                           "$env(HOME) {a}.wav\t$x\t[exec touch z]\t{",
                           "{unbalanced.wav",
                           "back\\slash \"quoted\";.wav",
                           "%D %W.wav",
                           "",
                       }));
    EXPECT_EQ(app->status_bar().status(), "[exec touch w] $env(HOME)");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a name was run as a command";
}

}  // namespace
}  // namespace quellaro
