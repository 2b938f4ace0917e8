// The results model without a window: one record per row, in table order
// whatever order files end in, with the state and outcome of each, and the
// cells the table makes of an outcome.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/window_text.hpp"
#include "engine/batch_rules.hpp"
#include "engine/results_model.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {
namespace {

MeasurementResult measured(double lufs) {
    MeasurementResult r = MeasurementResult::measured({lufs, -1.0, 5.0});
    r.history = std::make_shared<LoudnessHistory>();
    return r;
}

std::vector<std::string> names(const std::vector<ResultRecord>& records) {
    std::vector<std::string> out;
    for (const ResultRecord& r : records) out.push_back(r.filename);
    return out;
}

TEST(ResultsModel, RecordsKeepTableOrderWhateverOrderFilesEndIn) {
    ResultsModel model;
    model.add_batch({"/m/a.wav", "/m/b.wav", "/m/c.wav", "/m/d.wav", "/m/e.wav"});
    for (size_t row = 0; row < 5; ++row) model.started(row);
    model.ended(4, measured(-20));
    model.ended(2, MeasurementResult::failed(FailureKind::FfmpegError, "ffmpeg said no"));
    // Later rows that ended stand in the records at once, in table order.
    EXPECT_EQ(names(model.records()), (std::vector<std::string>{"c.wav", "e.wav"}));
    model.ended(1, MeasurementResult::failed(FailureKind::Stopped, "Stopped"));
    model.ended(0, measured(-23));
    model.batch_over();

    EXPECT_EQ(names(model.records()), (std::vector<std::string>{"a.wav", "c.wav", "e.wav"}));
    EXPECT_EQ(model.records()[1].error, std::optional<std::string>("ffmpeg error"));
    EXPECT_EQ(model.records()[1].filepath, "/m/c.wav");
    const RowState states[] = {RowState::Measured, RowState::Stopped, RowState::Failed,
                               RowState::NotMeasured, RowState::Measured};
    for (size_t row = 0; row < 5; ++row) EXPECT_EQ(model[row].state, states[row]) << row;
    EXPECT_TRUE(model.has_records());
}

// A file's corrections go to its rows, a track each, and into their
// records; rows that are no longer the file's take none.
TEST(ResultsModel, CorrectionsGoToTheFilesRowsAndRecords) {
    ResultsModel model;
    model.add_batch({"/m/a.wav", "/m/film.mkv"});
    model.ended(0, measured(-30));
    MeasurementResult film = measured(-30);
    film.tracks = {measured(-30), measured(-10)};
    film.tracks[0].track = 1;
    film.tracks[1].track = 2;
    model.ended(1, std::move(film));
    ASSERT_EQ(model.size(), 3u);
    EXPECT_EQ(model.file_at(2).first, 1u);
    EXPECT_EQ(model.file_at(2).count, 2u);

    CorrectionRecord one, two;
    one.note = "first";
    two.note = "second";
    EXPECT_FALSE(model.set_corrections(1, "/m/a.wav", {one, two}, "EBU R 128"));
    EXPECT_FALSE(model.set_corrections(1, "/m/film.mkv", {one}, "EBU R 128"));
    EXPECT_FALSE(model[1].correction);
    ASSERT_TRUE(model.set_corrections(1, "/m/film.mkv", {one, two}, "EBU R 128"));
    EXPECT_FALSE(model[0].correction);
    EXPECT_EQ(model[2].correction, two);
    EXPECT_EQ(model[2].correction_target, "EBU R 128");
    const std::vector<ResultRecord> records = model.records();
    EXPECT_FALSE(records[0].correction);
    EXPECT_EQ(records[1].correction, one);
    EXPECT_EQ(records[2].correction, two);
}

TEST(ResultsModel, EachStateHasItsOwnRecordAndReason) {
    ResultsModel model;
    model.add_batch({"/m/w.wav", "/m/m.wav", "/m/ok.wav", "/m/bad.wav", "/m/stop.wav",
                     "/m/none.wav", "/m/empty.wav"});
    model.started(1);
    model.started(2);
    model.started(3);
    model.started(4);
    model.started(6);
    MeasurementResult failed = MeasurementResult::failed(FailureKind::TooShort, "Too short...");
    // A failure that still carried values or a history keeps neither.
    failed.values = {-10.0, -1.0, 1.0};
    failed.history = std::make_shared<LoudnessHistory>();
    model.ended(2, measured(-23));
    model.ended(3, failed);
    model.ended(4, MeasurementResult::failed(FailureKind::Stopped, "Stopped"));
    model.ended(6, MeasurementResult::failed(FailureKind::Other, ""));

    struct Case {
        RowState state;
        bool recorded;
        std::string failure_text;
    };
    const Case cases[] = {
        {RowState::Waiting, false, ""},        {RowState::Measuring, false, ""},
        {RowState::Measured, true, ""},        {RowState::Failed, true, "Too short..."},
        {RowState::Stopped, false, "Stopped"}, {RowState::Waiting, false, ""},
        {RowState::Failed, true, "Error"},  // an empty text still says something
    };
    for (size_t row = 0; row < std::size(cases); ++row) {
        EXPECT_EQ(model[row].state, cases[row].state) << row;
        EXPECT_EQ(model[row].record().has_value(), cases[row].recorded) << row;
        EXPECT_EQ(model[row].failure_text(), cases[row].failure_text) << row;
    }
    EXPECT_EQ(model[3].outcome->values, Loudness{});
    EXPECT_FALSE(model[3].outcome->history);
    EXPECT_TRUE(model[2].outcome->history);
    EXPECT_EQ(model[3].record()->error, std::optional<std::string>("Too short"));
    EXPECT_EQ(model[6].record()->error, std::optional<std::string>(""));

    // Only the rows of the batch that ended change state.
    model.batch_over();
    EXPECT_EQ(model[0].state, RowState::NotMeasured);
    EXPECT_EQ(model[1].state, RowState::NotMeasured);
    EXPECT_EQ(model[2].state, RowState::Measured);
}

TEST(ResultsModel, SectionsContinueTheStripesUntilTheTableStartsAfresh) {
    ResultsModel model;
    EXPECT_EQ(model.add_batch({"/m/1.wav", "/m/2.wav", "/m/3.wav"}), 0u);
    EXPECT_EQ(model.add_batch({"/n/4.wav", "/n/5.wav"}), 3u);
    const Stripe stripes[] = {Stripe::Odd, Stripe::Even, Stripe::Odd, Stripe::Even, Stripe::Odd};
    const int sections[] = {0, 0, 0, 1, 1};
    const size_t places[] = {0, 1, 2, 0, 1};
    for (size_t row = 0; row < 5; ++row) {
        EXPECT_EQ(model[row].stripe, stripes[row]) << row;
        EXPECT_EQ(model[row].section, sections[row]) << row;
        EXPECT_EQ(model[row].batch_index, places[row]) << row;
        EXPECT_EQ(model[row].state, RowState::Waiting) << row;
    }
    model.clear();
    EXPECT_TRUE(model.empty());
    model.add_batch({"/o/6.wav"});
    EXPECT_EQ(model[0].stripe, Stripe::Odd);
    EXPECT_EQ(model[0].section, 0);
}

TEST(ResultsModel, RowsAreFoundByTheirLineAndTheNewestByTheirPath) {
    ResultsModel model;
    model.add_batch({"/m/a.wav", "/m/b.wav"});
    EXPECT_EQ(model.at_line(0), std::nullopt);  // not written yet
    model.place(0, 2);
    model.add_batch({"/m/a.wav"});
    model.place(2, 5);  // below a separator on line 4
    EXPECT_EQ(model.at_line(2), std::optional<size_t>(0));
    EXPECT_EQ(model.at_line(3), std::optional<size_t>(1));
    EXPECT_EQ(model.at_line(5), std::optional<size_t>(2));
    for (int line : {-1, 0, 1, 4, 6}) EXPECT_EQ(model.at_line(line), std::nullopt) << line;
    ASSERT_NE(model.find("/m/a.wav"), nullptr);
    EXPECT_EQ(model.find("/m/a.wav")->line, 5);
    EXPECT_EQ(model.find("/m/b.wav")->line, 3);
    EXPECT_EQ(model.find("/m/A.wav"), nullptr);  // paths are exact
}

TEST(ResultsModel, CellsAreMadeFromTheOutcome) {
    EXPECT_EQ(cells_of(MeasurementResult::failed(FailureKind::Stopped, "Stopped")), std::nullopt);
    const std::optional<Cells> failed =
        cells_of(MeasurementResult::failed(FailureKind::FileNotFound, "File not found: /x.wav"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, std::optional<std::string>("\t(File not found)"));
    const std::optional<Cells> values = cells_of(MeasurementResult::measured({-23.0, 0.5, {}}));
    ASSERT_TRUE(values);
    EXPECT_FALSE(values->error);
    EXPECT_EQ(values->values, (std::array<std::string, 6>{" -23.0", "value_good", "   0.5",
                                                          "value_warn", "   N/A", "value_normal"}));
}

}  // namespace
}  // namespace quellaro

namespace quellaro {
namespace {

MeasurementResult track(int number, const std::string& label, std::optional<double> lufs) {
    MeasurementResult t = lufs ? MeasurementResult::measured({*lufs, -1.0, 5.0})
                               : MeasurementResult::failed(FailureKind::FfmpegError, "x");
    if (lufs) t.history = std::make_shared<LoudnessHistory>();
    t.track = number;
    t.track_label = label;
    return t;
}

MeasurementResult with_tracks(std::vector<MeasurementResult> tracks) {
    MeasurementResult r;
    r.tracks = std::move(tracks);
    return r;
}

std::vector<std::string> row_names(const ResultsModel& model) {
    std::vector<std::string> out;
    for (const ResultRow& r : model.rows()) out.push_back(r.name());
    return out;
}

// A file with several tracks becomes a row per track where it stood, in
// whatever order the files of its batch end; the others keep their rows,
// their numbers and their lines move down with it.
TEST(ResultsModelTracks, AFileOfSeveralTracksBecomesARowPerTrack) {
    ResultsModel model;
    model.add_batch({"/m/a.wav"});
    model.ended(0, measured(-20));
    model.batch_over();
    const size_t first = model.add_batch({"/m/b.mkv", "/m/c.wav", "/m/d.mkv", "/m/e.wav"});
    ASSERT_EQ(first, 1u);
    model.place(0, 1);  // the table wrote rows 0..4 on lines 1..5
    for (size_t i = 0; i < 4; ++i) model.started(first + i);
    model.ended(first + 2,
                with_tracks({track(1, "1/2 stereo", -23.0), track(2, "2/2 5.1", -16.0)}));
    const ResultRow& b = model.ended(
        first, with_tracks({track(1, "1/3 stereo", -23.0), track(2, "2/3 mono eng", std::nullopt),
                            track(3, "3/3 5.1", -14.0)}));
    EXPECT_EQ(b.name(), "b.mkv \u00B7 1/3 stereo");
    model.ended(first + 3, measured(-10));
    model.ended(first + 1, MeasurementResult::failed(FailureKind::NoAudio, "No audio track"));
    model.batch_over();

    EXPECT_EQ(row_names(model), (std::vector<std::string>{
                                    "a.wav", "b.mkv \u00B7 1/3 stereo", "b.mkv \u00B7 2/3 mono eng",
                                    "b.mkv \u00B7 3/3 5.1", "c.wav", "d.mkv \u00B7 1/2 stereo",
                                    "d.mkv \u00B7 2/2 5.1", "e.wav"}));
    const RowState states[] = {RowState::Measured, RowState::Measured, RowState::Failed,
                               RowState::Measured, RowState::Failed,   RowState::Measured,
                               RowState::Measured, RowState::Measured};
    const int tracks[] = {0, 1, 2, 3, 0, 1, 2, 0};
    for (size_t row = 0; row < 8; ++row) {
        EXPECT_EQ(model[row].state, states[row]) << row;
        EXPECT_EQ(model[row].track(), tracks[row]) << row;
        // Lines follow rows: the table inserts the new rows' lines below
        // their file's.
        EXPECT_EQ(model[row].line, static_cast<int>(row) + 1) << row;
        EXPECT_EQ(model.at_line(static_cast<int>(row) + 1), row) << row;
    }
    // A file's tracks share its stripe; files still alternate.
    const Stripe stripes[] = {Stripe::Odd, Stripe::Even, Stripe::Even, Stripe::Even,
                              Stripe::Odd, Stripe::Even, Stripe::Even, Stripe::Odd};
    for (size_t row = 0; row < 8; ++row) EXPECT_EQ(model[row].stripe, stripes[row]) << row;
    EXPECT_EQ(model.file_rows(first).first, 1u);
    EXPECT_EQ(model.file_rows(first).count, 3u);
    EXPECT_EQ(model.file_rows(first + 2).first, 5u);
    EXPECT_EQ(model.file_rows(first + 2).count, 2u);
    EXPECT_EQ(model.file_rows(first + 3).first, 7u);
    EXPECT_EQ(model.file_rows(first + 3).count, 1u);
    EXPECT_EQ(model.find("/m/d.mkv"), &model[5]);

    // One record per track, the path the file's; the failed track alone
    // without values.
    const std::vector<ResultRecord> records = model.records();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[2].filename, "b.mkv \u00B7 2/3 mono eng");
    EXPECT_EQ(records[2].filepath, "/m/b.mkv");
    EXPECT_EQ(records[2].track, 2);
    EXPECT_EQ(records[2].track_label, "2/3 mono eng");
    EXPECT_EQ(records[2].error, std::optional<std::string>("ffmpeg error"));
    EXPECT_EQ(records[3].values.integrated_lufs, -14.0);
    EXPECT_EQ(records[4].error, std::optional<std::string>("No audio track"));
    EXPECT_EQ(records[0].track, 0);
    EXPECT_EQ(records[0].track_label, "");
    EXPECT_FALSE(records[1].dual_mono);
    EXPECT_EQ(model[4].failure_text(), "No audio track");
    EXPECT_EQ(cells_of(*model[4].outcome)->error, "\t(No audio track)");
}

// Cancel (or closing) during a file of several tracks: its one run is
// stopped, and its one row stays without values, like a file stopped as one.
TEST(ResultsModelTracks, AStoppedFileOfSeveralTracksKeepsOneRowWithoutValues) {
    ResultsModel model;
    const size_t first = model.add_batch({"/m/a.mkv", "/m/b.mkv"});
    model.place(first, 1);
    model.started(first);
    model.started(first + 1);
    model.ended(first + 1,
                with_tracks({track(1, "1/2 stereo", -23.0), track(2, "2/2 5.1", -16.0)}));
    model.ended(first, MeasurementResult::failed(FailureKind::Stopped, "Stopped"));
    model.batch_over();
    ASSERT_EQ(model.size(), 3u);
    EXPECT_EQ(model[0].state, RowState::Stopped);
    EXPECT_FALSE(model[0].record());
    EXPECT_EQ(model[0].track(), 0);
    EXPECT_EQ(model.records().size(), 2u);
    // A run that failed as a whole drops whatever tracks it carried.
    ResultsModel other;
    other.add_batch({"/m/c.mkv"});
    MeasurementResult failed = MeasurementResult::failed(FailureKind::FfmpegError, "x");
    failed.tracks = {track(1, "1/2 stereo", -23.0), track(2, "2/2 5.1", -16.0)};
    other.ended(0, failed);
    EXPECT_EQ(other.size(), 1u);
    EXPECT_TRUE(other[0].outcome->tracks.empty());
}

// A mono track measured as two loudspeakers says so in its record alone.
TEST(ResultsModelTracks, DualMonoIsTheTracksOwn) {
    MeasurementResult mono = track(1, "1/2 mono", -20.0);
    mono.dual_mono = true;
    const std::vector<ResultRecord> records =
        records_for("/m/f.mkv", with_tracks({mono, track(2, "2/2 stereo", -23.0)}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].dual_mono);
    EXPECT_FALSE(records[1].dual_mono);
    MeasurementResult whole = MeasurementResult::measured({-20.0, -1.0, 0.0});
    whole.dual_mono = true;
    EXPECT_TRUE(record_for("/m/m.wav", whole)->dual_mono);
    EXPECT_EQ(record_for("/m/m.wav", whole)->filename, "m.wav");
}

TEST(ResultsModelTracks, TheNameColumnKeepsTheTrackWhole) {
    const std::string base(60, 'n');
    const std::string shown = shorten_track_name(base + ".mkv", "12/64 5.1(side) eng");
    EXPECT_EQ(get_display_width(shown), MAX_FILENAME_WIDTH);
    EXPECT_EQ(shown, std::string(15, 'n') + "... \u00B7 12/64 5.1(side) eng");
    EXPECT_EQ(shorten_track_name("film.mkv", "2/3 5.1 eng"), "film.mkv \u00B7 2/3 5.1 eng");
    EXPECT_EQ(shorten_track_name(base, ""), shorten_name(base));
    // Wide characters count two columns.
    const std::string wide =
        shorten_track_name("日本語の名前がとても長いファイル.mkv", "1/2 stereo");
    EXPECT_LE(get_display_width(wide), MAX_FILENAME_WIDTH);
    EXPECT_NE(wide.find("\u00B7 1/2 stereo"), std::string::npos);
}

}  // namespace
}  // namespace quellaro
