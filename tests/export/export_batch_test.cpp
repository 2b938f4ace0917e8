// Export after real batches on the window: what the worker recorded is what
// the file holds, across an appended batch, and nothing after Clear.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/csv.hpp"
#include "engine/text_rules.hpp"
#include "gui_fixture.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::read_bytes;
using testing::TempDir;

const std::string JAPANESE_NAME =
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x81\xA8\xE3\x81\xA6\xE3\x82\x82"
    "\xE9\x95\xB7\xE3\x81\x84\xE6\x9B\xB2\xE5\x90\x8D\xE3\x81\xA7\xE3\x81\x99_final_master_2026."
    "flac";

// Stands in for the meter, by base name; called on the worker thread.
MeasurementResult fake_measure(const std::string& path, const MeasureOptions&) {
    const std::string name = base_name(path);
    MeasurementResult r;
    if (name == "b, two.wav") {
        r.values.integrated_lufs = -23.0;
        r.values.true_peak = -1.04;
        r.values.lra = 5.0;
    } else if (name == "A \"quoted\".mp3") {
        r.values.integrated_lufs = -16.25;
        r.values.true_peak = -0.0;
    } else if (name == JAPANESE_NAME) {
        r.values.integrated_lufs = -14.0;
        r.values.lra = 3.0;
    } else if (name == "silent.wav") {
        r = MeasurementResult::failed(FailureKind::TooShort, std::string(TEXT_TOO_SHORT));
    } else if (name == "broken.ogg") {
        r = MeasurementResult::failed(FailureKind::Other,
                                      "Invalid data found when processing input\nsecond line");
    } else {
        r.values.integrated_lufs = -20.0;
        r.values.true_peak = -3.0;
        r.values.lra = 1.5;
    }
    return r;
}

class ExportAfterBatch : public testing::GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        app->measure_file = fake_measure;
        app->ask_save_file = [this](const std::string&) {
            ++dialogs;
            return target;
        };
        target = dir.file("export.csv");
    }
    std::string make(const std::string& name) { return dir.write(name, ""); }

    TempDir dir;
    std::string target;
    int dialogs = 0;
};

TEST_F(ExportAfterBatch, TheFileHoldsEveryRecordSinceTheTableStartedAfresh) {
    const std::string d = dir.path().string();
    std::vector<std::string> first = {make("b, two.wav"),  make("silent.wav"),
                                      make(JAPANESE_NAME), make("A \"quoted\".mp3"),
                                      make("broken.ogg"),  make("notes.txt")};
    ASSERT_TRUE(run_batch(first));
    ASSERT_TRUE(enabled(internals().export_btn));
    // The table shows the long name cut short; the file must not.
    ASSERT_NE(shorten_name(JAPANESE_NAME), JAPANESE_NAME);
    EXPECT_EQ(app->table().line_text(line_of(d + "/" + JAPANESE_NAME)).find(JAPANESE_NAME),
              std::string::npos);

    const std::string first_lines =
        "\"A \"\"quoted\"\".mp3\",\"" + d + "/A \"\"quoted\"\".mp3\",-16.2,-0.0,,\r\n" +
        "\"b, two.wav\",\"" + d + "/b, two.wav\",-23.0,-1.0,5.0,\r\n" + "broken.ogg," + d +
        "/broken.ogg,,,,\"Invalid data found when processing input\nsecond line\"\r\n" +
        "silent.wav," + d + "/silent.wav,,,,Too short\r\n" + JAPANESE_NAME + "," + d + "/" +
        JAPANESE_NAME + ",-14.0,,3.0,\r\n";
    const std::string head =
        "\xEF\xBB\xBF"
        "File Name,File Path,LUFS,TP,LRA,Error\r\n";

    const std::string area = app->table().area_text();
    interp->eval({internals().export_btn, "invoke"});
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(read_bytes(target), head + first_lines);
    EXPECT_EQ(app->status_bar().status(), "Exported: " + target);
    EXPECT_EQ(app->table().area_text(), area);
    EXPECT_TRUE(enabled(internals().export_btn));
    EXPECT_TRUE(enabled(internals().select_btn));
    EXPECT_FALSE(enabled(internals().cancel_btn));

    // A further batch appends to the table and to the records.
    ASSERT_TRUE(run_batch({make("c.wav")}));
    interp->eval({internals().export_btn, "invoke"});
    EXPECT_EQ(read_bytes(target), head + first_lines + "c.wav," + d + "/c.wav,-20.0,-3.0,1.5,\r\n");

    // Clear empties the records: the command then opens no dialog.
    app->clear_output();
    const std::string status = app->status_bar().status();
    app->export_csv();
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(app->status_bar().status(), status);

    // A batch on the fresh table starts the records afresh.
    ASSERT_TRUE(run_batch({make("d.wav")}));
    interp->eval({internals().export_btn, "invoke"});
    EXPECT_EQ(read_bytes(target), head + "d.wav," + d + "/d.wav,-20.0,-3.0,1.5,\r\n");
}

TEST(ExportAfterRealFfmpeg, WritesTheMeasuredValues) {
    // The whole road with the real tool on generated audio: a sine at
    // -23 dBFS peak, silence (no true peak: ffmpeg prints -inf), and a text
    // file dressed as an mp3.
    TempDir dir;
    const std::string d = dir.path().string();
    const std::string tone = dir.file("tone.wav");
    const std::string silence = dir.file("silence.wav");
    testing::make_tone(tone, 2.0);
    testing::make_tone(silence, 2.0, 0.0);
    const std::string text = dir.write("not audio, really.mp3", "just some words\n");

    tk::Interp interp;
    MainWindow app(interp, ".");
    const std::string target = dir.file("export.csv");
    app.ask_save_file = [&](const std::string&) { return target; };
    app.process_files({tone, silence, text});
    ASSERT_TRUE(tk::pump_until([&] { return !app.view().batch.running(); }, 120000));
    app.export_csv();
    EXPECT_EQ(read_bytes(target),
              "\xEF\xBB\xBF"
              "File Name,File Path,LUFS,TP,LRA,Error\r\n"
              "\"not audio, really.mp3\",\"" +
                  d + "/not audio, really.mp3\",,,,ffmpeg error\r\n" + "silence.wav," + d +
                  "/silence.wav,-70.0,,0.0,\r\n" + "tone.wav," + d +
                  "/tone.wav,-23.0,-23.0,0.0,\r\n");
    EXPECT_EQ(app.status_bar().status(), "Exported: " + target);
}

}  // namespace
}  // namespace quellaro
