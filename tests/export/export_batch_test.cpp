// Export after real batches on the window: what the worker recorded is what
// the file holds, across an appended batch, and nothing after Clear; the
// HTML report of what the table shows.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "engine/command_line.hpp"
#include "engine/csv.hpp"
#include "engine/report_html.hpp"
#include "engine/targets.hpp"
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

// The report from the window: a section per file, an article per row of the
// table with that row's values, verdict and graph, the bar's target, the
// batch's dual mono, both programs' versions; one page that needs nothing
// from elsewhere.
TEST(ExportAfterRealFfmpeg, TheReportShowsWhatTheTableShows) {
    TempDir dir;
    testing::make_tone(dir.file("tone.wav"), 3.0);
    testing::make_tone(dir.file("quiet <b>.wav"), 3.0, 0.02);
    // Two tracks: the first as loud as the tone, the second quieter.
    testing::make_with_ffmpeg(
        {"-f", "lavfi", "-i",
         "aevalsrc=exprs=0.0707*sin(2*PI*1000*t)|0.0707*sin(2*PI*1000*t):s=48000:d=3", "-f",
         "lavfi", "-i", "aevalsrc=exprs=0.03*sin(2*PI*500*t):s=48000:d=3", "-map", "0", "-map", "1",
         "-c:a", "flac"},
        dir.file("film.mkv"));
    const std::string text = dir.write("not audio.mp3", "just some words\n");

    tk::Interp interp;
    MainWindow app(interp, ".");
    const Target target = *find_target("ebu-r128");
    app.target_bar().use_target_for_run(target);
    app.target_bar().set_dual_mono(true);
    const std::string path = dir.file("report.html");
    app.ask_save_file = [&](const std::string&) { return path; };
    app.process_files(
        {dir.file("tone.wav"), dir.file("quiet <b>.wav"), dir.file("film.mkv"), text});
    ASSERT_TRUE(tk::pump_until([&] { return !app.view().batch.running(); }, 120000));
    // As the save dialog's file type sets it.
    interp.set_var(MainWindow::EXPORT_TYPE_VAR, MainWindow::EXPORT_TYPE_REPORT);
    app.export_csv();
    ASSERT_EQ(app.status_bar().status(), "Exported: " + path);
    const std::string html = read_bytes(path);

    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n")) << html.substr(0, 80);
    EXPECT_TRUE(html.ends_with("</body></html>\n"));
    // Nothing fetched, nothing run: no script, no link, no source or
    // address but the page's own anchors.
    for (const char* outside : {"<script", "<link", "<img", "<iframe", "url(", "@import"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_FALSE(std::regex_search(html, std::regex(R"((src|href|action)=\"[^#])")));
    EXPECT_NE(
        html.find("<dt>Target</dt><dd>" + html_text(target.name) + " (" + target.key + ")</dd>"),
        std::string::npos);
    EXPECT_NE(html.find("<dt>Dual mono</dt><dd>on "), std::string::npos);
    EXPECT_NE(html.find("<dt>Program</dt><dd>" + version_text("quellaro") + "</dd>"),
              std::string::npos);
    const std::string ffmpeg = ffmpeg_version();
    ASSERT_FALSE(ffmpeg.empty());
    EXPECT_NE(html.find("<dt>ffmpeg</dt><dd>" + html_text(ffmpeg) + "</dd>"), std::string::npos);

    // The table's rows, in its order: a file of two tracks, then three files.
    const ResultsModel& model = app.results();
    ASSERT_EQ(model.size(), 5u);
    std::vector<std::string> articles;
    for (size_t at = html.find("<article "); at != std::string::npos;
         at = html.find("<article ", at + 1))
        articles.push_back(html.substr(at, html.find("</article>", at) - at));
    ASSERT_EQ(articles.size(), model.size());
    EXPECT_EQ(std::count(html.begin(), html.end(), '\0'), 0);
    size_t sections = 0;
    for (size_t at = html.find("<section class=\"file\""); at != std::string::npos;
         at = html.find("<section class=\"file\"", at + 1))
        ++sections;
    EXPECT_EQ(sections, 4u);

    const std::string none = "\u2014";
    std::vector<std::string> verdicts;
    for (size_t i = 0; i < model.size(); ++i) {
        const ResultRow& row = model[i];
        const ResultRecord record = *row.record();
        const std::string& article = articles[i];
        const std::string shown = app.table().line_text(row.line);
        SCOPED_TRACE(shown);
        const std::optional<Verdict> verdict = judge(target, record);
        verdicts.push_back(!verdict ? "none" : verdict->pass ? "pass" : "fail");
        EXPECT_NE(article.find("data-verdict=\"" + verdicts.back() + "\""), std::string::npos);
        EXPECT_NE(article.find(!verdict        ? "<p class=\"verdict none\">Not measured"
                               : verdict->pass ? "<p class=\"verdict pass\">PASS</p>"
                                               : "<p class=\"verdict fail\">FAIL: " +
                                                     html_text(verdict->reason) + "</p>"),
                  std::string::npos)
            << article;
        EXPECT_NE(article.find(record.track > 0 ? "<h3>Track " + html_text(record.track_label)
                                                : std::string("<h3>The file's audio")),
                  std::string::npos);
        // Each value as the table shows it, and where the table shows none,
        // none in the report either.
        const std::pair<std::optional<double>, const char*> values[] = {
            {record.values.integrated_lufs, " LUFS"},
            {record.values.true_peak, " dBTP"},
            {record.values.lra, " LU"}};
        for (const auto& [value, unit] : values) {
            if (value) {
                EXPECT_NE(shown.find(one_decimal(*value)), std::string::npos);
                EXPECT_NE(article.find("<td class=\"n\">" + one_decimal(*value) + unit + "</td>"),
                          std::string::npos)
                    << one_decimal(*value) << unit;
            }
        }
        if (record.error) {
            EXPECT_NE(article.find("<td class=\"n\">" + none + "</td>"), std::string::npos);
            EXPECT_EQ(article.find("<svg"), std::string::npos);
        } else {
            // The loudness over time the row kept, as the graph panel shows it.
            ASSERT_TRUE(row.outcome->history);
            EXPECT_NE(article.find("<svg class=\"graph\""), std::string::npos);
        }
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"pass", "fail", "none", "fail", "pass"}));
    // The section of the file of two tracks is named by the file; a name
    // with markup stays text.
    EXPECT_NE(html.find("<h2><bdi>film.mkv</bdi></h2>"), std::string::npos);
    EXPECT_NE(html.find("<h2><bdi>quiet &lt;b&gt;.wav</bdi></h2>"), std::string::npos);
    EXPECT_EQ(html.find("quiet <b>"), std::string::npos);
}

}  // namespace
}  // namespace quellaro
