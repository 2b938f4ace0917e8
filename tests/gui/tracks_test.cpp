// Files with several audio tracks in the real window: a row per track,
// named so the tracks stand apart, inserted below the file's own line while
// the rows after it move down; each track's own graph; a track that fails
// alone; Cancel during such a file; and the dual-mono checkbox.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/graph_panel.hpp"
#include "app/window_text.hpp"
#include "engine/settings.hpp"
#include "engine/text_rules.hpp"
#include "gui_fixture.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::FakeFfmpegOnPath;
using testing::GuiTest;
using testing::read_bytes;
using testing::TempDir;

const std::string HEADER = "File Name\t  LUFS\t    TP\t   LRA";

// A flat level for `seconds`, as the meter would log it.
std::shared_ptr<const LoudnessHistory> flat_history(double lufs, double seconds) {
    auto history = std::make_shared<LoudnessHistory>();
    for (int frame = 1; frame <= static_cast<int>(seconds * 10); ++frame) {
        const double t = frame * 0.1;
        history->add_frame(t, t < 0.4 ? -120.7 : lufs, t < 3 ? -120.7 : lufs, lufs);
    }
    return history;
}

// One track's outcome, as the measurement gives it for a file with several.
MeasurementResult track(int number, std::string label, double lufs, double tp = -23.0) {
    MeasurementResult r = MeasurementResult::measured({lufs, tp, 0.0});
    r.track = number;
    r.track_label = std::move(label);
    r.history = flat_history(lufs, 5.0);
    return r;
}

MeasurementResult failed_track(int number, std::string label) {
    MeasurementResult r =
        MeasurementResult::failed(FailureKind::TooShort, std::string(TEXT_TOO_SHORT));
    r.track = number;
    r.track_label = std::move(label);
    return r;
}

MeasurementResult tracks(std::vector<MeasurementResult> all) {
    MeasurementResult file;
    file.tracks = std::move(all);
    return file;
}

// The stereo and 5.1 tracks of one film.
MeasurementResult film() {
    return tracks({track(1, "1/2 stereo", -23.0), track(2, "2/2 5.1(side) eng", -16.0, -16.0)});
}

class TracksTest : public GuiTest {
  protected:
    // Measures by the table of outcomes below, by base name; every other
    // file as the fake (or real) ffmpeg on PATH says.
    void SetUp() override {
        GuiTest::SetUp();
        app->batch().set_jobs(1);
        app->measure_file = [this](const std::string& path, const MeasureOptions& options) {
            {
                std::lock_guard lock(mutex);
                asked_dual_mono.push_back(options.dual_mono);
            }
            const auto it = outcomes.find(base_name(path));
            if (it == outcomes.end()) return analyze_audio(path, options);
            if (it->second.gate.valid()) it->second.gate.wait();
            return it->second.result;
        };
    }

    struct Outcome {
        MeasurementResult result;
        // Held until the test lets it go.
        std::shared_future<void> gate;
    };
    void set(const std::string& name, MeasurementResult result,
             std::shared_future<void> gate = {}) {
        outcomes[name] = {std::move(result), std::move(gate)};
    }

    std::string file(const std::string& name) { return dir.write(name, ""); }
    // The table line of every row, in the model's order.
    std::vector<int> model_lines() const {
        std::vector<int> out;
        for (const ResultRow& r : app->results().rows()) out.push_back(r.line);
        return out;
    }
    // What each measurement was asked, in order.
    std::vector<bool> asked() {
        std::lock_guard lock(mutex);
        return asked_dual_mono;
    }
    std::string caption() { return interp->call({app->graph_panel().frame(), "cget", "-text"}); }
    std::string info(const std::string& key) {
        return interp->call({app->graph_panel().canvas(), "itemcget", "value_" + key, "-text"});
    }

    TempDir dir;
    std::map<std::string, Outcome> outcomes;
    std::mutex mutex;
    std::vector<bool> asked_dual_mono;
};

// The film ends last, after the file below it has its values and the
// selection: its second track's line goes in below its own, and everything
// after it (text, the model's lines, the selection) moves down as one.
TEST_F(TracksTest, TrackRowsGoInBelowTheirFileAndTheRowsAfterItMoveWithThem) {
    std::promise<void> release;
    set("film.mkv", film(), release.get_future().share());
    set("song.wav", MeasurementResult::measured({-14.0, -1.5, 3.2}));
    set("talk.wav", MeasurementResult::measured({-23.0, -23.0, 0.0}));
    app->batch().set_jobs(2);
    const std::string song = file("song.wav");
    app->process_files({file("film.mkv"), song, file("talk.wav")});
    ASSERT_TRUE(run_until([&] {
        const ResultRow* r = app->results().find(song);
        return r && r->ended();
    }));
    ASSERT_TRUE(app->graph_panel().select_line(3, false));
    release.set_value();
    ASSERT_TRUE(wait_for_completion());

    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], HEADER);
    EXPECT_EQ(l[1], "film.mkv \u00B7 1/2 stereo\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[2], "film.mkv \u00B7 2/2 5.1(side) eng\t -16.0\t -16.0\t   0.0");
    EXPECT_EQ(l[3], "song.wav\t -14.0\t  -1.5\t   3.2");
    EXPECT_EQ(l[4], "talk.wav\t -23.0\t -23.0\t   0.0");
    // The model's rows stand where the text shows them.
    EXPECT_EQ(model_lines(), (std::vector<int>{2, 3, 4, 5}));
    // Both tracks wear their file's stripe, and no later row changed its.
    for (const char* at : {"2.0", "3.0", "2.30", "3.30"}) EXPECT_TRUE(has_tag(at, "bg_odd")) << at;
    EXPECT_TRUE(has_tag("3.0", "filename"));
    EXPECT_TRUE(has_tag("4.0", "bg_even"));
    EXPECT_TRUE(has_tag("5.0", "bg_odd"));
    // The values are coloured as any row's.
    EXPECT_TRUE(has_tag("3.end - 17 chars", "value_good"));
    // The selected song moved with its row.
    EXPECT_EQ(app->graph_panel().selected_line(), 4);
    EXPECT_TRUE(has_tag("4.3", "selected_row"));
    EXPECT_FALSE(has_tag("3.3", "selected_row"));

    // Export: a record per track, named as the table names it.
    const std::vector<ResultRecord> r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].filename, "film.mkv \u00B7 1/2 stereo");
    EXPECT_EQ(r[1].filename, "film.mkv \u00B7 2/2 5.1(side) eng");
    EXPECT_EQ(r[1].filepath, dir.file("film.mkv"));
    EXPECT_EQ(r[1].values.integrated_lufs, -16.0);
    EXPECT_EQ(r[2].filename, "song.wav");

    // A second batch appends below the grown rows, striped on from them.
    set("next.wav", MeasurementResult::measured({-23.0, -23.0, 0.0}));
    ASSERT_TRUE(run_batch({file("next.wav")}));
    const std::vector<std::string> after = lines();
    ASSERT_GE(after.size(), 7u);
    EXPECT_EQ(after[6], "next.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(app->results().rows().back().line, 7);
    EXPECT_TRUE(has_tag("7.0", "bg_even"));
}

// The eight mono tracks of a broadcast master, or sixty-four: each its own
// line, in the file's order, and the file after it still on its own.
TEST_F(TracksTest, ManyTracksEachGetALineInOrder) {
    for (const int count : {8, 64}) {
        app->clear_output();
        std::vector<MeasurementResult> all;
        for (int k = 1; k <= count; ++k)
            all.push_back(track(k, std::to_string(k) + "/" + std::to_string(count) + " mono",
                                -30.0 + k * 0.1));
        set("master.mxf.mkv", tracks(std::move(all)));
        set("next.wav", MeasurementResult::measured({-23.0, -23.0, 0.0}));
        ASSERT_TRUE(run_batch({file("master.mxf.mkv"), file("next.wav")}));
        const std::vector<std::string> l = lines();
        ASSERT_GE(l.size(), static_cast<size_t>(count + 2));
        for (int k = 1; k <= count; ++k) {
            const std::string name = "master.mxf.mkv \u00B7 " + std::to_string(k) + "/" +
                                     std::to_string(count) + " mono";
            EXPECT_EQ(l[static_cast<size_t>(k)],
                      name + "\t" + format_value(-30.0 + k * 0.1) + "\t -23.0\t   0.0");
            EXPECT_EQ(app->results()[static_cast<size_t>(k - 1)].line, k + 1);
        }
        EXPECT_EQ(l[static_cast<size_t>(count) + 1], "next.wav\t -23.0\t -23.0\t   0.0");
        EXPECT_EQ(line_of(dir.file("next.wav")), count + 2);
        EXPECT_EQ(records().size(), static_cast<size_t>(count + 1));
    }
}

// Picking a track shows that track's graph and values, and the caption
// names the track.
TEST_F(TracksTest, EachTrackRowShowsItsOwnGraph) {
    set("film.mkv", film());
    ASSERT_TRUE(run_batch({file("film.mkv"), file("other.wav")}));
    GraphPanel& panel = app->graph_panel();
    ASSERT_TRUE(panel.select_line(2, true));
    settle();
    EXPECT_EQ(caption(), "film.mkv \u00B7 1/2 stereo");
    EXPECT_EQ(info("integrated"), "-23.0 LUFS");
    EXPECT_EQ(info("max_short_term"), "-23.0 LUFS");

    // Down, through the table's own binding, to the second track. A key goes
    // where the focus is, which a redraw may move: it is put back each time.
    const auto down = [&] {
        // A loaded machine may take more than one turn of the event loop
        // to hand the focus over.
        for (int tries = 0; tries < 50 && interp->call({"focus"}) != internals().result_text;
             ++tries) {
            interp->eval({"focus", "-force", internals().result_text});
            settle();
        }
        interp->eval({"event", "generate", internals().result_text, "<Key-Down>"});
        settle();
    };
    down();
    EXPECT_EQ(panel.selected_line(), 3);
    EXPECT_EQ(caption(), "film.mkv \u00B7 2/2 5.1(side) eng");
    EXPECT_EQ(info("integrated"), "-16.0 LUFS");
    EXPECT_EQ(info("true_peak"), "-16.0 dBFS");
    EXPECT_EQ(info("max_short_term"), "-16.0 LUFS");
    // And on to the file after it.
    down();
    EXPECT_EQ(panel.selected_line(), 4);
    EXPECT_EQ(caption(), "other.wav");
}

// A track that fails marks its own row; a file that fails as a whole (no
// audio at all) keeps its one row with the reason.
TEST_F(TracksTest, AFailingTrackMarksOnlyItsOwnRow) {
    set("film.mkv", tracks({track(1, "1/3 stereo", -23.0), failed_track(2, "2/3 mono"),
                            track(3, "3/3 5.1 fra", -20.0)}));
    set("silent.mp4", MeasurementResult::failed(FailureKind::NoAudio, std::string(TEXT_NO_AUDIO)));
    ASSERT_TRUE(run_batch({file("film.mkv"), file("silent.mp4")}));
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[1], "film.mkv \u00B7 1/3 stereo\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[2], "film.mkv \u00B7 2/3 mono\t(Too short)");
    EXPECT_EQ(l[3], "film.mkv \u00B7 3/3 5.1 fra\t -20.0\t -23.0\t   0.0");
    EXPECT_EQ(l[4], "silent.mp4\t(No audio track)");
    EXPECT_TRUE(has_tag("3.end - 3 chars", "error"));
    EXPECT_FALSE(has_tag("2.end - 3 chars", "error"));

    const std::vector<ResultRecord> r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_FALSE(r[0].error);
    EXPECT_EQ(r[1].error, "Too short");
    EXPECT_FALSE(r[1].values.integrated_lufs);
    EXPECT_FALSE(r[2].error);
    EXPECT_EQ(r[3].filename, "silent.mp4");
    EXPECT_EQ(r[3].error, "No audio track");
    // The failed track's graph says why.
    ASSERT_TRUE(app->graph_panel().select_line(3, true));
    settle();
    EXPECT_EQ(interp->call({app->graph_panel().canvas(), "itemcget", "reason", "-text"}),
              TEXT_TOO_SHORT);
}

// Cancel while a file with several tracks is measured: its one ffmpeg ends,
// its one row stays bare (no track of it has values), and the tracks of the
// file measured before it keep theirs, on their lines.
TEST_F(TracksTest, CancelDuringAMultiTrackFileEndsItsFfmpegAndLeavesItBare) {
    FakeFfmpegOnPath fake;
    set("film.mkv", film());
    const std::string pid = dir.file("pid");
    const std::string hung = file("z_master.mkv");
    dir.write("z_master.mkv.fake", "pidfile " + pid + "\nsleep 600000\n");
    app->process_files({file("film.mkv"), hung});
    ASSERT_TRUE(run_until([&] { return testing::read_pid(pid) > 0; }));
    app->cancel_processing();
    ASSERT_TRUE(wait_for_completion(5000)) << "the hung tool kept the window locked";
    EXPECT_FALSE(testing::process_running(testing::read_pid(pid)));
    EXPECT_EQ(app->status_bar().status(), "Cancelled: 1/2 file processed, 1 file skipped");

    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[1], "film.mkv \u00B7 1/2 stereo\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[2], "film.mkv \u00B7 2/2 5.1(side) eng\t -16.0\t -16.0\t   0.0");
    EXPECT_EQ(l[3], "z_master.mkv");
    EXPECT_EQ(line_of(hung), 4);
    EXPECT_EQ(app->results().rows().back().state, RowState::Stopped);
    EXPECT_EQ(records().size(), 2u);
}

// The checkbox decides how the next batch measures: not the running one.
// A mono track measured so says it in its row's name; any other keeps it.
TEST_F(TracksTest, DualMonoHoldsFromTheNextBatchAndTheRowSaysSo) {
    EXPECT_FALSE(app->target_bar().dual_mono()) << "off unless chosen";
    EXPECT_EQ(interp->call({"set", "::quellaro::dual_mono"}), "0");
    std::promise<void> release;
    MeasurementResult mono = MeasurementResult::measured({-18.1, -21.1, 0.0});
    mono.dual_mono = true;
    set("first.wav", MeasurementResult::measured({-21.1, -21.1, 0.0}),
        release.get_future().share());
    app->process_files({file("first.wav")});
    ASSERT_TRUE(run_until([&] { return !asked().empty(); }));
    // The user ticks the box while the batch runs.
    interp->eval({internals().dual_mono_btn, "invoke"});
    EXPECT_TRUE(app->target_bar().dual_mono());
    release.set_value();
    ASSERT_TRUE(wait_for_completion());

    set("voice.wav", mono);
    MeasurementResult mixed =
        tracks({track(1, "1/2 stereo", -23.0), track(2, "2/2 mono eng", -18.1)});
    mixed.tracks[1].dual_mono = true;
    set("mixed.mkv", mixed);
    ASSERT_TRUE(run_batch({file("voice.wav"), file("mixed.mkv")}));
    EXPECT_EQ(asked(), (std::vector<bool>{false, true, true}));
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l[1], "first.wav\t -21.1\t -21.1\t   0.0");
    EXPECT_EQ(l[2], std::string(93, '-'));
    EXPECT_EQ(l[3], "mixed.mkv \u00B7 1/2 stereo\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[4], "mixed.mkv \u00B7 2/2 mono eng \u00B7 dual mono\t -18.1\t -23.0\t   0.0");
    EXPECT_EQ(l[5], "voice.wav \u00B7 dual mono\t -18.1\t -21.1\t   0.0");
    // The CSV's names stay the tracks' own: the record says dual mono apart.
    const std::vector<ResultRecord> r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].filename, "mixed.mkv \u00B7 2/2 mono eng");
    EXPECT_TRUE(r[2].dual_mono);
    EXPECT_EQ(r[3].filename, "voice.wav");
    EXPECT_TRUE(r[3].dual_mono);

    // Unticked, the next batch measures as before.
    interp->eval({internals().dual_mono_btn, "invoke"});
    EXPECT_FALSE(app->target_bar().dual_mono());
    ASSERT_TRUE(run_batch({file("last.wav")}));
    EXPECT_EQ(asked().size(), 4u);
    EXPECT_FALSE(asked().back());
}

// Generated media, measured by the real ffmpeg.
class RealTracksTest : public TracksTest {
  protected:
    RealTracksTest() {
        // No test may read or write the settings of whoever runs it.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        had_config_ = old != nullptr;
        if (old) old_config_ = old;
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    }
    ~RealTracksTest() override {
        if (had_config_)
            setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }

    // Writes `path` with the real ffmpeg from lavfi sources.
    static void make(const std::vector<std::string>& args, const std::string& path) {
        std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(path);
        const process::Outcome made = process::run(argv);
        const auto* done = std::get_if<process::Finished>(&made);
        ASSERT_TRUE(done && done->exit_status == 0) << path;
    }
    // A 1 kHz sine of `amplitude` in the listed channels ("s" for the sine,
    // "0" for silence), as one lavfi input.
    static std::vector<std::string> sine(const std::vector<const char*>& channels,
                                         const char* layout, const char* amplitude,
                                         int seconds = 4) {
        std::string exprs;
        for (const char* c : channels) {
            if (!exprs.empty()) exprs += '|';
            exprs += c[0] == 's' ? std::string(amplitude) + "*sin(2*PI*1000*t)" : "0";
        }
        return {
            "-f", "lavfi", "-i",
            "aevalsrc=exprs='" + exprs + "':c=" + layout + ":s=48000:d=" + std::to_string(seconds)};
    }
    std::string settings_file() const { return *settings_file_path(); }

  private:
    TempDir config_;
    std::string old_config_;
    bool had_config_ = false;
};

// A stereo track at -23 LUFS and a 5.1 track at -16 LUFS in one Matroska
// file: two rows named apart, each with its own values and its own graph;
// a video without audio says so.
TEST_F(RealTracksTest, ATwoTrackFileGivesTwoNamedRowsEachWithItsOwnGraph) {
    const std::string two = dir.file("film.mkv");
    std::vector<std::string> args = sine({"s", "s"}, "stereo", "0.0707");
    for (const std::string& a : sine({"s", "s", "0", "0", "0", "0"}, "5.1", "0.15819"))
        args.push_back(a);
    args.insert(args.end(),
                {"-map", "0", "-map", "1", "-metadata:s:a:1", "language=eng", "-c:a", "pcm_s16le"});
    make(args, two);
    const std::string video = dir.file("silent.mp4");
    testing::make_video_without_audio(video);
    const std::string one = dir.file("tone.wav");
    testing::make_tone(one, 4.0);

    ASSERT_TRUE(run_batch({two, video, one}));
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[1], "film.mkv \u00B7 1/2 stereo\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[2], "film.mkv \u00B7 2/2 5.1 eng\t -16.0\t -16.0\t   0.0");
    EXPECT_EQ(l[3], "silent.mp4\t(No audio track)");
    // A file with one track: one row, with no track label.
    EXPECT_EQ(l[4], "tone.wav\t -23.0\t -23.0\t   0.0");

    GraphPanel& panel = app->graph_panel();
    const struct {
        int line;
        const char* caption;
        const char* integrated;
    } rows[] = {{2, "film.mkv \u00B7 1/2 stereo", "-23.0 LUFS"},
                {3, "film.mkv \u00B7 2/2 5.1 eng", "-16.0 LUFS"},
                {5, "tone.wav", "-23.0 LUFS"}};
    for (const auto& row : rows) {
        ASSERT_TRUE(panel.select_line(row.line, true));
        settle();
        EXPECT_EQ(caption(), row.caption);
        EXPECT_EQ(info("integrated"), row.integrated) << row.caption;
        EXPECT_EQ(info("max_short_term"), row.integrated) << row.caption;
        EXPECT_EQ(info("length"), "4.0 s") << row.caption;
    }
}

// Dual mono on a mono WAV reads 3 LU louder, its row says so, and the
// setting outlives the program.
TEST_F(RealTracksTest, DualMonoReadsAMonoFileThreeLuLouderAndIsRemembered) {
    app->target_bar().use_settings(std::make_unique<SettingsStore>(settings_file()));
    EXPECT_FALSE(app->target_bar().dual_mono());
    const std::string mono = dir.file("mono.wav");
    std::vector<std::string> args = sine({"s"}, "mono", "0.0707");
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
    make(args, mono);
    const std::string stereo = dir.file("stereo.wav");
    testing::make_tone(stereo, 4.0);

    ASSERT_TRUE(run_batch({mono, stereo}));
    interp->eval({internals().dual_mono_btn, "invoke"});
    EXPECT_NE(read_bytes(settings_file()).find("dual_mono=true"), std::string::npos);
    ASSERT_TRUE(run_batch({mono, stereo}));
    const std::vector<ResultRecord> r = records();
    ASSERT_EQ(r.size(), 4u);
    ASSERT_TRUE(r[0].values.integrated_lufs && r[2].values.integrated_lufs);
    EXPECT_FALSE(r[0].dual_mono);
    EXPECT_TRUE(r[2].dual_mono);
    EXPECT_NEAR(*r[2].values.integrated_lufs - *r[0].values.integrated_lufs, 3.0, 0.1);
    // Stereo reads the same either way, and its row goes by its name alone.
    EXPECT_EQ(r[1].values, r[3].values);
    EXPECT_FALSE(r[3].dual_mono);
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l[1].substr(0, l[1].find('\t')), "mono.wav");
    EXPECT_EQ(l[4].substr(0, l[4].find('\t')), "mono.wav \u00B7 dual mono");
    EXPECT_EQ(l[5].substr(0, l[5].find('\t')), "stereo.wav");

    // A new program: a new interpreter, window and store.
    TearDown();
    SetUp();
    EXPECT_FALSE(app->target_bar().dual_mono());
    app->target_bar().use_settings(std::make_unique<SettingsStore>(settings_file()));
    EXPECT_TRUE(app->target_bar().dual_mono());
    EXPECT_EQ(interp->call({"set", "::quellaro::dual_mono"}), "1");
    ASSERT_TRUE(run_batch({mono}));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_NEAR(*records()[0].values.integrated_lufs, *r[2].values.integrated_lufs, 0.05);
}

}  // namespace
}  // namespace quellaro
