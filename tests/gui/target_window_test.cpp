// Delivery targets in the real window: the chooser re-judges and recolours
// every row from the kept results (no ffmpeg starts again), the graph's
// dashed band and the closing count follow it, the choice is remembered
// across a restart while --target's is not, the custom dialog refuses bad
// values by name, and Export's second file type writes the verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/graph_panel.hpp"
#include "engine/csv.hpp"
#include "engine/settings.hpp"
#include "engine/targets.hpp"
#include "gui_fixture.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::FakeFfmpegOnPath;
using testing::read_bytes;
using testing::TempDir;

// The fake's summary for a file: the meter's lines for five seconds (so the
// row has a graph), then these values.
std::string fake_measures(double lufs, double true_peak, double lra) {
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "meter 50\n---\n[Parsed_ebur128_0 @ 0x1] Summary:\n\n"
                  "  Integrated loudness:\n    I:         %.1f LUFS\n    Threshold: -33.0 LUFS\n\n"
                  "  Loudness range:\n    LRA:         %.1f LU\n    Threshold: -43.0 LUFS\n"
                  "    LRA low:   -24.0 LUFS\n    LRA high:  -22.0 LUFS\n\n"
                  "  True peak:\n    Peak:      %.1f dBFS\n",
                  lufs, lra, true_peak);
    return summary;
}

class TargetWindowTest : public testing::GuiTest {
  protected:
    TargetWindowTest() {
        // No test may read or write the settings of whoever runs it.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        old_config_ = old ? old : "";
        had_config_ = old != nullptr;
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    }
    ~TargetWindowTest() override {
        if (had_config_)
            setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    std::string settings_file() const { return *settings_file_path(); }

    // The shown name of a target's key.
    static std::string name_of(std::string_view key) {
        return key == CUSTOM_KEY ? std::string(CUSTOM_NAME) : find_target(key)->name;
    }
    // The user picks a target in the chooser, by its shown name.
    void choose(std::string_view key) {
        const std::string name = name_of(key);
        const std::string& box = internals().target_box;
        const std::vector<std::string> names = list(interp->eval({box, "cget", "-values"}));
        const auto at = std::find(names.begin(), names.end(), name);
        ASSERT_NE(at, names.end()) << name;
        interp->eval({box, "current", static_cast<int>(at - names.begin())});
        interp->eval({"event", "generate", box, "<<ComboboxSelected>>"});
        settle();
    }
    std::string chooser() const { return interp->call({internals().target_box, "get"}); }

    // "pass", "fail" or "" for the mark at the start of a table line.
    std::string mark_on(int line) const {
        const std::string at = std::to_string(line) + ".0";
        const std::string& text = internals().result_text;
        if (interp->call({text, "dump", "-image", at, at + " + 1 chars"}).empty()) return "";
        // What the row's image shows, pixel for pixel.
        const std::string image = interp->call({text, "image", "cget", at, "-image"});
        auto pixels = [&](const std::string& name) { return interp->call({name, "data"}); };
        if (pixels(image) == pixels(internals().pass_mark)) return "pass";
        if (pixels(image) == pixels(internals().fail_mark)) return "fail";
        return "other: " + image;
    }
    // The colour tags of a row's LUFS and TP cells.
    std::string lufs_colour(int line) const { return colour_at(line, 1); }
    std::string tp_colour(int line) const { return colour_at(line, 2); }
    std::string colour_at(int line, int cell) const {
        const std::string& text = internals().result_text;
        const std::string l = std::to_string(line);
        std::string at = l + ".0";
        for (int i = 0; i < cell; ++i)
            at = interp->call(
                {text, "index",
                 interp->call({text, "search", "-exact", "\t", at, l + ".end"}) + " + 1 chars"});
        return app->table().value_tag_at(at);
    }

    TempDir config_;
    std::string old_config_;
    bool had_config_ = false;
};

class FakeTargetWindowTest : public TargetWindowTest {
  protected:
    // Files the fake measures as given; "broken.wav" fails.
    std::vector<std::string> files() {
        media_.write("a.wav.fake", fake_measures(-23.0, -1.5, 5.0));
        media_.write("b.wav.fake", fake_measures(-16.0, -1.2, 4.0));
        media_.write("c.wav.fake", fake_measures(-23.2, -0.5, 3.0));
        media_.write("broken.wav.fake", "exit 1\n---\nInvalid data found when processing input\n");
        std::vector<std::string> paths;
        for (const char* name : {"a.wav", "b.wav", "c.wav", "broken.wav"})
            paths.push_back(media_.write(name, "audio"));
        return paths;
    }
    FakeFfmpegOnPath fake_;
    TempDir media_;
};

TEST_F(FakeTargetWindowTest, SwitchingTargetsRejudgesAndRecoloursEveryRowWithoutMeasuring) {
    const std::vector<std::string> paths = files();
    ASSERT_TRUE(run_batch(paths));
    ASSERT_EQ(fake_.runs().size(), 4u);
    const int a = line_of(paths[0]), b = line_of(paths[1]), c = line_of(paths[2]),
              broken = line_of(paths[3]);

    // The default target: today's colours, and today's closing status.
    EXPECT_EQ(chooser(), default_target().name);
    struct Row {
        int line;
        const char *lufs, *tp, *mark;
    };
    auto expect_rows = [&](const char* target, std::initializer_list<Row> rows) {
        for (const Row& r : rows) {
            EXPECT_EQ(lufs_colour(r.line), r.lufs) << target << " line " << r.line;
            EXPECT_EQ(tp_colour(r.line), r.tp) << target << " line " << r.line;
            EXPECT_EQ(mark_on(r.line), r.mark) << target << " line " << r.line;
        }
        EXPECT_EQ(mark_on(broken), "") << target << ": a failed file has no verdict";
    };
    expect_rows("default", {{a, "value_good", "value_good", "pass"},
                            {b, "value_good", "value_good", "pass"},
                            {c, "value_good", "value_warn", "fail"}});
    EXPECT_EQ(app->status_bar().status(), "Completed: 4 files");
    const std::vector<std::string> shown = lines();
    const std::string exported = csv_text(records());

    choose("ebu-r128");
    EXPECT_EQ(app->target_bar().target().key, "ebu-r128");
    expect_rows("EBU R 128", {{a, "value_good", "value_good", "pass"},
                              {b, "value_warn", "value_good", "fail"},
                              {c, "value_good", "value_warn", "fail"}});
    EXPECT_EQ(app->status_bar().status(), "Completed: 4 files; 1 of 3 pass " + name_of("ebu-r128"));

    choose("podcast");
    expect_rows("Podcast", {{a, "value_warn", "value_good", "fail"},
                            {b, "value_good", "value_good", "pass"},
                            {c, "value_warn", "value_warn", "fail"}});
    EXPECT_EQ(app->status_bar().status(), "Completed: 4 files; 1 of 3 pass " + name_of("podcast"));

    choose("default");
    expect_rows("default again", {{a, "value_good", "value_good", "pass"},
                                  {b, "value_good", "value_good", "pass"},
                                  {c, "value_good", "value_warn", "fail"}});
    EXPECT_EQ(app->status_bar().status(), "Completed: 4 files");

    // Judged from the kept results: nothing measured again, the text and
    // the records as they were.
    EXPECT_EQ(fake_.runs().size(), 4u);
    EXPECT_EQ(lines(), shown);
    EXPECT_EQ(csv_text(records()), exported);
}

TEST_F(FakeTargetWindowTest, TheGraphsDashedLinesAndVerdictFollowTheTarget) {
    const std::vector<std::string> paths = files();
    ASSERT_TRUE(run_batch(paths));
    GraphPanel& panel = app->graph_panel();
    ASSERT_TRUE(panel.select_line(line_of(paths[1]), true));
    settle();
    auto dashed_levels = [&] {
        std::vector<double> levels;
        for (const std::string& id :
             list(interp->eval({panel.canvas(), "find", "withtag", "target"}))) {
            const std::vector<std::string> xy = list(interp->eval({panel.canvas(), "coords", id}));
            EXPECT_EQ(xy.size(), 4u);
            levels.push_back(panel.plot().level_at(std::stod(xy[1])));
        }
        std::sort(levels.begin(), levels.end());
        return levels;
    };
    auto verdict = [&] { return interp->call({panel.canvas(), "itemcget", "verdict", "-text"}); };
    auto near = [](std::vector<double> got, std::vector<double> want) {
        if (got.size() != want.size()) return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (std::abs(got[i] - want[i]) > 0.15) return false;
        return true;
    };
    EXPECT_TRUE(near(dashed_levels(), {-24.0, -14.0}));
    EXPECT_EQ(verdict(), "Pass (" + default_target().name + ")");

    choose("ebu-r128");
    EXPECT_TRUE(near(dashed_levels(), {-23.5, -22.5}));
    EXPECT_EQ(verdict(), "6.5 LU too loud (" + name_of("ebu-r128") + ")");

    choose("streaming");
    EXPECT_TRUE(near(dashed_levels(), {-15.0, -13.0}));
    EXPECT_EQ(verdict(), "1.0 LU too quiet (" + name_of("streaming") + ")");
}

TEST_F(TargetWindowTest, TheChoiceSurvivesARestartAndARunsOwnTargetIsNotRemembered) {
    app->target_bar().use_settings(std::make_unique<SettingsStore>(settings_file()));
    EXPECT_EQ(chooser(), default_target().name);
    choose("podcast");
    EXPECT_NE(read_bytes(settings_file()).find("target=podcast\n"), std::string::npos);

    // A new program: a new interpreter, window and store.
    TearDown();
    SetUp();
    app->target_bar().use_settings(std::make_unique<SettingsStore>(settings_file()));
    EXPECT_EQ(app->target_bar().target().key, "podcast");
    EXPECT_EQ(chooser(), name_of("podcast"));

    const std::string before = read_bytes(settings_file());
    app->target_bar().use_target_for_run(*find_target("streaming"));
    EXPECT_EQ(chooser(), name_of("streaming"));
    EXPECT_EQ(app->target_bar().target().key, "streaming");
    EXPECT_EQ(read_bytes(settings_file()), before);
}

TEST_F(TargetWindowTest, ADamagedSettingsFileGivesTheDefaultsAndStaysAsItWas) {
    const std::string damaged = "target=netflix\ndual_mono=true\n";
    std::filesystem::create_directories(std::filesystem::path(settings_file()).parent_path());
    std::ofstream(settings_file(), std::ios::binary) << damaged;
    auto store = std::make_unique<SettingsStore>(settings_file());
    EXPECT_TRUE(store->problem());
    app->target_bar().use_settings(std::move(store));
    EXPECT_EQ(app->target_bar().target().key, default_target().key);
    EXPECT_EQ(chooser(), default_target().name);
    EXPECT_TRUE(app->target_bar().settings().values().dual_mono);
    EXPECT_EQ(read_bytes(settings_file()), damaged);
}

TEST_F(FakeTargetWindowTest, TheCustomDialogRefusesBadValuesByNameAndChoosesGoodOnes) {
    app->target_bar().use_settings(std::make_unique<SettingsStore>(settings_file()));
    ASSERT_TRUE(run_batch(files()));
    interp->eval({internals().custom_btn, "invoke"});
    settle();
    const TargetBar::CustomDialog& dialog = app->target_bar().custom_dialog();
    ASSERT_EQ(interp->call({"winfo", "exists", dialog.top}), "1");
    auto fill = [&](std::vector<std::string> values) {
        ASSERT_EQ(values.size(), dialog.entries.size());
        for (size_t i = 0; i < values.size(); ++i) {
            interp->eval({dialog.entries[i].second, "delete", 0, "end"});
            interp->eval({dialog.entries[i].second, "insert", 0, values[i]});
        }
    };
    struct Case {
        std::vector<std::string> values;  // integrated, tolerance, true peak, lra, S, M
        const char* named;                // the field's label, and what is wrong where given
    };
    const Case refused[] = {
        {{"-16", "-1", "-1", "", "", ""}, "Tolerance"},
        {{"-16", "1", "4", "", "", ""}, "Highest true peak"},
        {{"loud", "1", "-1", "", "", ""}, "Integrated loudness"},
        {{"-16,5", "1", "-1", "", "", ""}, "Integrated loudness"},
        {{"-16", "1", "-1", "wide", "", ""}, "Highest loudness range"},
        {{"-16", "", "-1", "", "", ""}, "Tolerance"},
        {{"1e308", "1", "-1", "", "", ""}, "Integrated loudness (LUFS): above +10 LUFS"},
        {{"-16", "1", "-1e308", "", "", ""}, "Highest true peak (dBTP): below -100 dBTP"},
        {{"-16", "1", "-1", "51", "", ""}, "Highest loudness range (LU): above 50 LU"},
    };
    for (const Case& c : refused) {
        fill(c.values);
        EXPECT_FALSE(app->target_bar().apply_custom_dialog()) << c.named;
        const std::string message = interp->call({dialog.message, "cget", "-text"});
        EXPECT_TRUE(message.starts_with(c.named)) << message;
        EXPECT_EQ(interp->call({"winfo", "exists", dialog.top}), "1");
        EXPECT_EQ(app->target_bar().target().key, default_target().key);
    }
    fill({"-16", "1", "-1.5", "", "", ""});
    ASSERT_TRUE(app->target_bar().apply_custom_dialog());
    settle();
    EXPECT_EQ(interp->call({"winfo", "exists", dialog.top}), "0");
    EXPECT_EQ(app->target_bar().target().key, CUSTOM_KEY);
    EXPECT_EQ(chooser(), CUSTOM_NAME);
    EXPECT_EQ(app->target_bar().target().true_peak_max, -1.5);
    // b.wav (-16.0 LUFS, -1.2 dBTP) now fails on its true peak alone.
    EXPECT_EQ(lufs_colour(line_of(media_.file("b.wav"))), "value_good");
    EXPECT_EQ(tp_colour(line_of(media_.file("b.wav"))), "value_warn");
    const std::string saved = read_bytes(settings_file());
    EXPECT_NE(saved.find("target=custom\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("custom_target=integrated=-16.0,tolerance=1.0,true-peak=-1.5\n"),
              std::string::npos)
        << saved;
}

TEST_F(FakeTargetWindowTest, ExportsSecondFileTypeWritesTheVerdicts) {
    ASSERT_TRUE(run_batch(files()));
    choose("ebu-r128");
    TempDir out;
    const std::string plain = out.file("plain.csv"), judged = out.file("judged.csv");
    std::string answer;
    std::string type;
    app->ask_save_file = [&](const std::string&) {
        // What the dialog does when the user picks a file type.
        interp->set_var(MainWindow::EXPORT_TYPE_VAR, type);
        return answer;
    };
    type = "CSV files";
    answer = plain;
    app->export_csv();
    type = std::string(MainWindow::EXPORT_TYPE_VERDICTS);
    answer = judged;
    app->export_csv();
    EXPECT_EQ(read_bytes(plain), csv_text(records()));
    const std::string with_verdicts = read_bytes(judged);
    EXPECT_EQ(with_verdicts, csv_text_with_verdicts(records(), *find_target("ebu-r128")));
    EXPECT_NE(with_verdicts.find("," + name_of("ebu-r128") + ",Fail,6.5 LU too loud,"),
              std::string::npos)
        << with_verdicts;
}

// The real ffmpeg: a -23 LUFS tone passes EBU R 128, a loud one fails it.
TEST_F(TargetWindowTest, RealMeasurementsAreJudgedInTheWindow) {
    TempDir media;
    const std::string quiet = media.file("quiet.wav"), loud = media.file("loud.wav");
    testing::make_tone(quiet, 3.0, 0.0707);
    testing::make_tone(loud, 3.0, 0.9);
    choose("ebu-r128");
    ASSERT_TRUE(run_batch({quiet, loud}));
    EXPECT_EQ(mark_on(line_of(quiet)), "pass");
    EXPECT_EQ(mark_on(line_of(loud)), "fail");
    EXPECT_EQ(lufs_colour(line_of(quiet)), "value_good");
    EXPECT_EQ(lufs_colour(line_of(loud)), "value_warn");
    const std::optional<Verdict> verdict =
        verdict_of(*app->results().find(loud), app->target_bar().target());
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->pass);
    EXPECT_TRUE(verdict->reason.ends_with("LU too loud")) << verdict->reason;
    EXPECT_EQ(app->status_bar().status(), "Completed: 2 files; 1 of 2 pass " + name_of("ebu-r128"));
}

}  // namespace
}  // namespace quellaro
