// The window's "Correct...": real batches and real copies with the real
// ffmpeg on generated tones, the folder answered through the window's own
// hook; the copies measured again by the project's measurement, and what
// the rows, the graph panel, Export and the status bar say of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/csv.hpp"
#include "engine/targets.hpp"
#include "engine/text_rules.hpp"
#include "gui_fixture.hpp"
#include "measure/measurement.hpp"
#include "test_support.hpp"

namespace quellaro::testing {
namespace {

namespace fs = std::filesystem;

constexpr double CENTRE = -23.0;  // EBU R 128

// Every name in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class WindowCorrect : public GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        app->target_bar().use_target_for_run(*find_target("ebu-r128"));
        app->ask_folder = [this] { return folder_answer; };
    }

    // Four tones: two at the target, one too quiet, one too loud, measured
    // as one batch.
    void measure_four() {
        fs::create_directory(inputs.path() / "in");
        for (const auto& [name, amplitude] :
             {std::pair{"a-pass.wav", 0.0707}, std::pair{"b-quiet.wav", 0.02},
              std::pair{"c-loud.wav", 0.4}, std::pair{"d-pass.wav", 0.0707}}) {
            files.push_back(inputs.file(std::string("in/") + name));
            make_tone(files.back(), 3.0, amplitude);
        }
        app->process_files(files);
        // Never while a batch runs.
        EXPECT_FALSE(enabled(app->widgets().correct_btn));
        ASSERT_TRUE(wait_for_completion());
    }

    // Presses "Correct..." and waits for the correction's end.
    void correct_into(const std::string& folder) {
        folder_answer = folder;
        app->correct_files();
        ASSERT_TRUE(run_until([this] { return !app->correcting(); }, 300000));
    }

    const ResultRow& row_of(const std::string& path) const { return *app->results().find(path); }

    // The text of the graph panel's items of a tag.
    std::string panel_text(const std::string& tag) const {
        return interp->call({app->graph_panel().canvas(), "itemcget", tag, "-text"});
    }

    TempDir inputs, outputs;
    std::vector<std::string> files;
    std::string folder_answer;
};

// Without a selection every failing file is copied; with the graph panel
// open on a failing row, that row's file alone. Each copy takes its
// original's name and measures at the target's centre.
TEST_F(WindowCorrect, CopiesTheFailingFilesOrTheOpenRowsFile) {
    measure_four();
    const std::string quiet = files[1], loud = files[2];
    EXPECT_TRUE(enabled(app->widgets().correct_btn));

    struct Case {
        const char* folder;
        const std::string* open_row;  // the row the graph panel is open on
        std::set<std::string> copies;
    };
    const Case cases[] = {
        {"all", nullptr, {"b-quiet.wav", "c-loud.wav"}},
        {"open", &loud, {"c-loud.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        if (c.open_row)
            ASSERT_TRUE(app->graph_panel().select_line(line_of(*c.open_row), true));
        else
            app->graph_panel().close();
        // A folder that is not there yet is made.
        const fs::path folder = outputs.path() / c.folder / "copies";
        correct_into(folder.string());
        EXPECT_EQ(names_in(folder), c.copies);
        for (const std::string& name : c.copies) {
            const MeasurementResult copy = analyze_audio((folder / name).string());
            ASSERT_TRUE(copy.values.integrated_lufs) << name;
            EXPECT_NEAR(*copy.values.integrated_lufs, CENTRE, 0.1) << name;
        }
        EXPECT_EQ(app->status_bar().status(),
                  "Correction done: " + std::to_string(c.copies.size()) +
                      " corrected, 0 already passing, 0 could not be corrected; folder: " +
                      folder.string());
        EXPECT_TRUE(enabled(app->widgets().select_btn));
        EXPECT_FALSE(enabled(internals().cancel_btn));
    }

    // The rows keep their corrections (the last one's, for the loud file);
    // the passing rows have none.
    const fs::path last = outputs.path() / "open" / "copies";
    for (const auto& [path, copy] :
         {std::pair{quiet, outputs.path() / "all" / "copies" / "b-quiet.wav"},
          std::pair{loud, last / "c-loud.wav"}}) {
        const std::optional<CorrectionRecord>& correction = row_of(path).correction;
        ASSERT_TRUE(correction) << path;
        EXPECT_EQ(correction->verdict, "Pass");
        EXPECT_EQ(correction->copy, copy.string());
        ASSERT_TRUE(correction->after.integrated_lufs);
        EXPECT_NEAR(*correction->after.integrated_lufs, CENTRE, 0.1);
        EXPECT_EQ(row_of(path).record()->correction, correction);
    }
    EXPECT_FALSE(row_of(files[0]).correction);
    EXPECT_FALSE(row_of(files[3]).correction);

    // The graph panel shows the copy's values beside the original's, and
    // its verdict under the original's; a later target keeps the verdict
    // named for the target it was made for.
    ASSERT_TRUE(app->graph_panel().select_line(line_of(quiet), true));
    settle();
    const Loudness& after = row_of(quiet).correction->after;
    EXPECT_EQ(panel_text("value_integrated"),
              one_decimal(*row_of(quiet).outcome->values.integrated_lufs) + " LUFS");
    EXPECT_EQ(panel_text("value_copy_integrated"), one_decimal(*after.integrated_lufs) + " LUFS");
    EXPECT_EQ(panel_text("value_copy_true_peak"), one_decimal(*after.true_peak) + " dBFS");
    EXPECT_EQ(panel_text("value_copy_lra"), one_decimal(*after.lra) + " LU");
    EXPECT_EQ(panel_text("copy_verdict"), "Copy: Pass (EBU R 128)");
    app->target_bar().use_target_for_run(*find_target("streaming"));
    settle();
    EXPECT_EQ(panel_text("copy_verdict"), "Copy: Pass (EBU R 128)");

    // Export's CSV with verdicts carries the correction's columns.
    const std::string csv = outputs.file("verdicts.csv");
    app->ask_save_file = [&](const std::string&) { return csv; };
    interp->set_var(MainWindow::EXPORT_TYPE_VAR, MainWindow::EXPORT_TYPE_VERDICTS);
    app->export_csv();
    const std::string text = read_bytes(csv);
    EXPECT_NE(text.find("Corrected verdict,Correction,Copy"), std::string::npos);
    EXPECT_NE(text.find(last.string() + "/c-loud.wav"), std::string::npos);

    // Clear forgets them with the rows.
    app->clear_output();
    EXPECT_FALSE(enabled(app->widgets().correct_btn));
}

// Of two failing files of one name from two folders, only the first is
// copied; the second's row says why, and the closing status counts it.
TEST_F(WindowCorrect, TwoFilesOfOneNameMakeOneCopy) {
    for (const char* folder : {"x", "y"}) {
        fs::create_directory(inputs.path() / folder);
        files.push_back(inputs.file(std::string(folder) + "/same.wav"));
        make_tone(files.back(), 3.0, 0.02);
    }
    ASSERT_TRUE(run_batch(files));
    const fs::path folder = outputs.path() / "copies";
    correct_into(folder.string());
    EXPECT_EQ(names_in(folder), std::set<std::string>{"same.wav"});
    EXPECT_EQ(row_of(files[0]).correction->copy, (folder / "same.wav").string());
    EXPECT_EQ(row_of(files[1]).correction->note,
              "not corrected: another file of this name takes the copy's name " +
                  (folder / "same.wav").string());
    EXPECT_EQ(app->status_bar().status(),
              "Correction done: 1 corrected, 0 already passing, 1 could not be corrected; "
              "folder: " +
                  folder.string());
}

// Cancel as soon as the copy is being written: its ffmpeg stops, the
// unfinished copy goes, and the status says so.
TEST_F(WindowCorrect, CancelLeavesTheFolderEmpty) {
    const std::string path = inputs.file("long-loud.flac");
    make_with_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=600",
                      "-af", "volume=4", "-ac", "2", "-c:a", "flac"},
                     path);
    ASSERT_TRUE(run_batch({path}, 300000));
    ASSERT_TRUE(enabled(app->widgets().correct_btn));

    const fs::path folder = outputs.path() / "copies";
    fs::create_directory(folder);
    folder_answer = folder.string();
    app->correct_files();
    EXPECT_FALSE(enabled(app->widgets().correct_btn));
    EXPECT_FALSE(enabled(app->widgets().select_btn));
    // The unfinished copy in the folder: the correction has begun.
    ASSERT_TRUE(run_until([&] { return !names_in(folder).empty() || !app->correcting(); }));
    ASSERT_TRUE(app->correcting());
    ASSERT_TRUE(enabled(internals().cancel_btn));
    interp->eval({internals().cancel_btn, "invoke"});
    ASSERT_TRUE(run_until([this] { return !app->correcting(); }, 120000));

    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_EQ(app->status_bar().status(),
              "Correction cancelled: 0 corrected, 0 already passing, 0 could not be corrected; "
              "folder: " +
                  folder.string());
    EXPECT_FALSE(row_of(path).correction);
    EXPECT_TRUE(enabled(app->widgets().correct_btn));
}

// The folder of a file in the table is refused in the status bar, however
// it is named, and nothing is written into it.
TEST_F(WindowCorrect, RefusesTheInputsOwnFolder) {
    measure_four();
    const fs::path in = inputs.path() / "in";
    const fs::path link = outputs.path() / "link";
    fs::create_directory_symlink(in, link);
    const std::set<std::string> before = names_in(in);
    for (const fs::path& folder : {in, in / ".", link}) {
        SCOPED_TRACE(folder.string());
        correct_into(folder.string());
        EXPECT_EQ(app->status_bar().status(),
                  "Not corrected: " + folder.string() +
                      " holds files of the table, whose names the copies would take: " + files[0]);
        EXPECT_EQ(names_in(in), before);
        for (const std::string& file : files) EXPECT_FALSE(row_of(file).correction);
    }
}

}  // namespace
}  // namespace quellaro::testing
