// Batches on a real window: rows, cells, stripes, status texts, buttons,
// freshness, Cancel and the worker's failures.
#include <gtest/gtest.h>

#include <tcl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window_text.hpp"
#include "batch_fixture.hpp"
#include "engine/batch_rules.hpp"
#include "engine/text_rules.hpp"

namespace quellaro::testing {
namespace {

const std::string HEADER = "File Name\t  LUFS\t    TP\t   LRA";
const std::string SEPARATOR(93, '-');

MeasurementResult values(std::optional<double> lufs, std::optional<double> tp,
                         std::optional<double> lra) {
    return MeasurementResult::measured({lufs, tp, lra});
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

using BatchRun = BatchTest;

TEST_F(BatchRun, RealFfmpegFillsAFreshTableThenAnAppendedSection) {
    make_tone(dir.file("b_loud.wav"), 1.0, 0.9);
    make_tone(dir.file("a_quiet.wav"), 1.0, 0.0707);
    make_tone(dir.file("C_quiet.wav"), 1.0, 0.0707);

    app->process_files({dir.file("b_loud.wav"), dir.file("C_quiet.wav"), dir.file("a_quiet.wav")});
    // Accepted: the controls lock at once.
    EXPECT_TRUE(app->batch().running());
    EXPECT_FALSE(enabled(internals().select_btn));
    EXPECT_FALSE(enabled(internals().clear_btn));
    EXPECT_FALSE(enabled(internals().export_btn));
    EXPECT_TRUE(enabled(internals().cancel_btn));
    ASSERT_TRUE(wait_for_completion());

    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], HEADER);
    EXPECT_EQ(l[1], "a_quiet.wav\t -23.0\t -23.0\t   0.0");
    ASSERT_EQ(records().size(), 3u);
    const ResultRecord loud = records()[1];
    EXPECT_EQ(loud.filename, "b_loud.wav");
    EXPECT_EQ(loud.filepath, dir.file("b_loud.wav"));
    ASSERT_TRUE(loud.values.integrated_lufs && loud.values.true_peak && loud.values.lra);
    EXPECT_NEAR(*loud.values.true_peak, -0.9, 0.1);
    EXPECT_EQ(l[2], "b_loud.wav\t" + format_value(loud.values.integrated_lufs) + "\t" +
                        format_value(loud.values.true_peak) + "\t" + format_value(loud.values.lra));
    EXPECT_EQ(l[3], "C_quiet.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_FALSE(records()[0].error);
    EXPECT_NEAR(*records()[0].values.integrated_lufs, -23.0, 0.05);

    EXPECT_TRUE(has_tags("1.0", {"header", "bg_header"}));
    EXPECT_TRUE(has_tags("1.end", {"header", "bg_header"}));
    struct Row {
        int line;
        const char *stripe, *lufs, *tp;
    };
    for (const Row& r : {Row{2, "bg_odd", "value_good", "value_good"},
                         Row{3, "bg_even", "value_warn", "value_warn"},
                         Row{4, "bg_odd", "value_good", "value_good"}}) {
        const std::string n = std::to_string(r.line);
        EXPECT_TRUE(has_tags(n + ".0", {"filename", r.stripe})) << n;
        EXPECT_EQ(tags_at(n + ".end"), std::vector<std::string>{r.stripe}) << n;
        EXPECT_TRUE(has_tags(cell_index(r.line, 1), {r.lufs, r.stripe})) << n;
        EXPECT_TRUE(has_tags(cell_index(r.line, 2), {r.tp, r.stripe})) << n;
        EXPECT_TRUE(has_tags(cell_index(r.line, 3), {"value_normal", r.stripe})) << n;
        EXPECT_TRUE(has_tag(cell_index(r.line, 1) + " - 1 chars", r.stripe)) << n;
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{
                            "Processing (1/3): a_quiet.wav", "Processing (2/3): b_loud.wav",
                            "Processing (3/3): C_quiet.wav", "Completed: 3 files"}));
    EXPECT_TRUE(enabled(internals().select_btn));
    EXPECT_TRUE(enabled(internals().clear_btn));
    EXPECT_TRUE(enabled(internals().export_btn));
    EXPECT_FALSE(enabled(internals().cancel_btn));

    // A second batch continues the stripes below a separator.
    make_tone(dir.file("e.wav"), 0.5);
    make_tone(dir.file("d.wav"), 0.5);
    ASSERT_TRUE(run_batch({dir.file("e.wav"), dir.file("d.wav")}));
    const std::vector<std::string> m = lines();
    ASSERT_GE(m.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 4),
              std::vector<std::string>(l.begin(), l.begin() + 4));
    EXPECT_EQ(m[4], SEPARATOR);
    EXPECT_TRUE(has_tag("5.0", "label"));
    EXPECT_EQ(m[5].substr(0, 6), "d.wav\t");
    EXPECT_EQ(m[6].substr(0, 6), "e.wav\t");
    EXPECT_TRUE(has_tags("6.0", {"filename", "bg_even"}));
    EXPECT_TRUE(has_tags("7.0", {"filename", "bg_odd"}));
    EXPECT_EQ(line_of(dir.file("d.wav")), 6);
    EXPECT_EQ(line_of(dir.file("e.wav")), 7);
    ASSERT_EQ(records().size(), 5u);
    EXPECT_EQ(records()[3].filename, "d.wav");
    EXPECT_EQ(records()[4].filename, "e.wav");
    ASSERT_EQ(app->results().size(), 5u);
    EXPECT_EQ(app->results()[4].section, 1);
}

TEST_F(BatchRun, OrderAndStatusTextsCountRejectedAndHandledFiles) {
    FakeFfmpegOnPath fake;
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> rows;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {{"b.MP3", "notes.txt", "c.wav", "A.flac"},
         {"A.flac", "b.MP3", "c.wav"},
         {"Processing 3 files (skipped 1 unsupported file)", "Processing (2/3): b.MP3",
          "Processing (3/3): c.wav", "Completed: 3 files (skipped 1 unsupported)"}},
        {{"x.wav", "y.txt"},
         {"x.wav"},
         {"Processing 1 file (skipped 1 unsupported file)",
          "Completed: 1 file (skipped 1 unsupported)"}},
        {{"CLIP.MP4", ".mp3", "x.mp4.part", "x.", "noext"},
         {"CLIP.MP4"},
         {"Processing 1 file (skipped 4 unsupported files)",
          "Completed: 1 file (skipped 4 unsupported)"}},
        {{"track2.wav", "Track10.wav", "a.wav", "_intro.wav"},
         {"_intro.wav", "a.wav", "Track10.wav", "track2.wav"},
         {"Processing (1/4): _intro.wav", "Processing (2/4): a.wav",
          "Processing (3/4): Track10.wav", "Processing (4/4): track2.wav", "Completed: 4 files"}},
        {{"only.wav"}, {"only.wav"}, {"Processing (1/1): only.wav", "Completed: 1 file"}},
    };
    for (const Case& c : cases) {
        app->clear_output();
        statuses.clear();
        std::vector<std::string> paths;
        for (const std::string& n : c.names) paths.push_back(fake_file(n));
        ASSERT_TRUE(run_batch(paths));
        const std::vector<std::string> l = lines();
        ASSERT_GE(l.size(), c.rows.size() + 1) << c.names[0];
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(l[i + 1], c.rows[i] + "\t -23.0\t -23.0\t   0.0") << c.names[0];
        EXPECT_EQ(statuses, c.texts) << c.names[0];
        EXPECT_EQ(internals().batch.skipped_unsupported, 0);
        EXPECT_EQ(records().size(), c.rows.size());
    }
}

TEST_F(BatchRun, AFolderNamedLikeMediaDoesNotMakeItsFilesSupported) {
    std::filesystem::create_directory(dir.path() / "media.mp3");
    const std::string inside = dir.write("media.mp3/noext", "");
    app->process_files({inside});
    EXPECT_EQ(app->status_bar().status(), "No supported files (skipped 1 unsupported file)");
    EXPECT_FALSE(app->batch().running());
}

TEST_F(BatchRun, NoSupportedPathChangesOnlyTheStatusText) {
    FakeFfmpegOnPath fake;
    ASSERT_TRUE(run_batch({fake_file("a.wav")}));
    const std::vector<std::string> before = lines();
    struct Case {
        std::vector<std::string> files;
        const char* text;
        int skipped;
    };
    const Case cases[] = {
        {{dir.file("a.txt"), dir.file("b.doc")},
         "No supported files (skipped 2 unsupported files)",
         2},
        {{dir.file("c.txt")}, "No supported files (skipped 1 unsupported file)", 1},
        {{}, "No files to process", 0},
    };
    for (const Case& c : cases) {
        app->process_files(c.files);
        EXPECT_EQ(app->status_bar().status(), c.text);
        EXPECT_EQ(internals().batch.skipped_unsupported, c.skipped);
        EXPECT_FALSE(app->batch().running());
        run_for(200);
        EXPECT_EQ(lines(), before);
        EXPECT_EQ(records().size(), 1u);
        EXPECT_TRUE(enabled(internals().select_btn));
        EXPECT_TRUE(enabled(internals().export_btn));
        EXPECT_FALSE(enabled(internals().cancel_btn));
    }
}

TEST_F(BatchRun, ABusyBatchRefusesNewFilesAndTheDialog) {
    FakeFfmpegOnPath fake;
    const std::string pid = dir.file("pid");
    const std::string busy = fake_file("slow.wav", slow(pid, 1500));
    int asked = 0;
    app->ask_open_files = [&] {
        ++asked;
        return std::vector<std::string>{dir.file("other.wav")};
    };
    app->process_files({busy});
    app->process_files({fake_file("other.wav")});
    EXPECT_EQ(app->status_bar().status(), "Already processing. Please wait or cancel.");
    EXPECT_EQ(internals().batch.queue, std::vector<std::string>{busy});
    ASSERT_TRUE(wait_for_file(pid));
    app->select_files();
    EXPECT_EQ(asked, 0);
    app->process_files({dir.file("other.wav")});
    EXPECT_EQ(app->status_bar().status(), "Already processing. Please wait or cancel.");
    ASSERT_TRUE(wait_for_completion());
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(fake.runs().size(), 1u);
}

TEST_F(BatchRun, OnlyTheGuideOrAnEmptyAreaStartsAFreshTable) {
    FakeFfmpegOnPath fake;
    const std::string z = fake_file("z.wav");
    const std::string earlier = fake_file("earlier.wav");
    const std::string select_name = fake_file("Select Files.wav");
    const std::string drop_name = fake_file("Drop media files here.wav");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool fresh;
    };
    auto area = internals().result_text;
    const Case cases[] = {
        {"guide", [] {}, true},
        {"empty",
         [&] {
             interp->eval({area, "delete", "1.0", "end"});
         },
         true},
        {"white space",
         [&] {
             interp->eval({area, "delete", "1.0", "end"});
             interp->eval({area, "insert", "end", " \n\t\u3000\n "});
         },
         true},
        {"table", [&] { ASSERT_TRUE(run_batch({earlier})); }, false},
        {"table naming Select Files", [&] { ASSERT_TRUE(run_batch({select_name})); }, false},
        {"table naming the drop guide", [&] { ASSERT_TRUE(run_batch({drop_name})); }, false},
        {"guide with typed text",
         [&] {
             interp->eval({area, "insert", "end", "\nnote"});
         },
         false},
    };
    for (const Case& c : cases) {
        app->clear_output();
        c.prepare();
        const size_t before = records().size();
        ASSERT_TRUE(run_batch({z})) << c.what;
        const std::vector<std::string> l = lines();
        if (c.fresh) {
            EXPECT_EQ(l[0], HEADER) << c.what;
            EXPECT_EQ(l[1].substr(0, 6), "z.wav\t") << c.what;
            EXPECT_EQ(records().size(), 1u) << c.what;
        } else {
            ASSERT_GE(l.size(), 3u);
            EXPECT_TRUE(l[l.size() - 3].ends_with(SEPARATOR)) << c.what;
            EXPECT_EQ(l[l.size() - 2].substr(0, 6), "z.wav\t") << c.what;
            EXPECT_EQ(records().size(), before + 1) << c.what;
        }
    }
}

// The worker needs its rows and nothing else: it starts in the step that
// writes them, with no timer run at all.
TEST_F(BatchRun, TheWorkerStartsOnceItsRowsAreWrittenWithoutATimer) {
    std::promise<std::string> first_measured;
    std::future<std::string> measured = first_measured.get_future();
    std::atomic<bool> told{false};
    app->measure_file = [&](const std::string& path, const MeasureOptions&) {
        if (!told.exchange(true)) first_measured.set_value(path);
        return values(-23.0, -1.0, 7.0);
    };
    app->process_files({"/m/b.wav", "/m/a.wav"});
    while (Tcl_DoOneEvent(TCL_WINDOW_EVENTS | TCL_FILE_EVENTS | TCL_IDLE_EVENTS | TCL_DONT_WAIT)) {
    }
    ASSERT_EQ(measured.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the worker waited for a timer";
    EXPECT_EQ(measured.get(), "/m/a.wav");
    EXPECT_TRUE(app->table().line_text(2).starts_with("a.wav"));
    ASSERT_TRUE(wait_for_completion());
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(BatchRun, CancelBeforeTheWorkerStartsMeasuresNothing) {
    FakeFfmpegOnPath fake;
    struct Case {
        std::vector<std::string> names;
        const char* text;
    };
    const Case cases[] = {
        {{"a.wav", "b.wav"}, "Cancelled: 0/2 files processed, 2 files skipped"},
        {{"a.wav"}, "Cancelled: 0/1 files processed, 1 file skipped"},
    };
    for (const Case& c : cases) {
        app->clear_output();
        statuses.clear();
        std::vector<std::string> paths;
        for (const std::string& n : c.names) paths.push_back(fake_file(n));
        app->process_files(paths);
        app->cancel_processing();
        EXPECT_FALSE(enabled(internals().cancel_btn));
        EXPECT_EQ(app->status_bar().status(), "Cancelling...");
        ASSERT_TRUE(wait_for_completion());
        EXPECT_EQ(statuses, (std::vector<std::string>{"Cancelling...", c.text}));
        const std::vector<std::string> l = lines();
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(l[i + 1], c.names[i]);
        EXPECT_TRUE(records().empty());
        EXPECT_FALSE(enabled(internals().export_btn));
        EXPECT_TRUE(enabled(internals().select_btn));
        EXPECT_TRUE(enabled(internals().clear_btn));
    }
    EXPECT_TRUE(fake.runs().empty());
}

// Cancel ends the run in progress, however long the tool would take: the
// stopped file counts as not processed, its row stays bare, nothing is
// recorded, and the controls unlock at once.
TEST_F(BatchRun, CancelStopsTheRunningMeasurement) {
    FakeFfmpegOnPath fake;
    struct Case {
        std::vector<std::string> names;
        const char* hung;  // the file whose tool never ends by itself
        const char* text;
        size_t records;
    };
    const Case cases[] = {
        {{"a.wav", "b.wav", "c.wav"},
         "a.wav",
         "Cancelled: 0/3 files processed, 3 files skipped",
         0},
        {{"a.wav", "b.wav", "c.wav"}, "b.wav", "Cancelled: 1/3 file processed, 2 files skipped", 1},
        {{"a.wav", "b.wav"}, "b.wav", "Cancelled: 1/2 file processed, 1 file skipped", 1},
    };
    // One file at a time, whatever the machine, so the rows before the hung
    // one are the measured ones.
    app->batch().set_jobs(1);
    int round = 0;
    for (const Case& c : cases) {
        app->clear_output();
        const std::string pid = dir.file("pid" + std::to_string(round++));
        std::vector<std::string> paths;
        for (const std::string& n : c.names)
            paths.push_back(
                fake_file(std::to_string(round) + n, n == c.hung ? slow(pid, 600000) : ""));
        app->process_files(paths);
        ASSERT_TRUE(wait_for_file(pid));
        ASSERT_TRUE(run_until([&] { return read_pid(pid) > 0; }));
        app->cancel_processing();
        EXPECT_EQ(app->status_bar().status(), "Cancelling...");
        EXPECT_FALSE(enabled(internals().cancel_btn));
        ASSERT_TRUE(wait_for_completion(5000)) << "the hung tool kept the window locked";
        EXPECT_EQ(app->status_bar().status(), c.text);
        EXPECT_FALSE(process_running(read_pid(pid)));
        const std::vector<std::string> l = lines();
        for (size_t i = 0; i < c.names.size(); ++i) {
            const std::string name = std::to_string(round) + c.names[i];
            if (i < c.records)
                EXPECT_EQ(l[i + 1], name + "\t -23.0\t -23.0\t   0.0");
            else
                EXPECT_EQ(l[i + 1], name) << "a stopped or skipped row stays bare";
        }
        EXPECT_EQ(records().size(), c.records);
        EXPECT_EQ(enabled(internals().export_btn), c.records > 0);
        EXPECT_FALSE(enabled(internals().cancel_btn));
        EXPECT_EQ(app->status_bar().progress(), 0.0);
    }
}

TEST_F(BatchRun, MeasurementFailuresBecomeErrorCellsAndRecords) {
    FakeFfmpegOnPath fake;
    const std::string failing = fake_file("1_exit.wav", "exit 1\n---\nInvalid data found\n");
    const std::string silent = fake_file("2_nosummary.wav", "exit 0\n");
    const std::string missing = dir.file("3_missing.wav");
    const std::string fine = fake_file("4_fine.wav");
    ASSERT_TRUE(run_batch({missing, fine, silent, failing}));
    const std::vector<std::string> l = lines();
    EXPECT_EQ(l[1], "1_exit.wav\t(ffmpeg error)");
    EXPECT_EQ(l[2], "2_nosummary.wav\t(Too short)");
    EXPECT_EQ(l[3], "3_missing.wav\t(File not found)");
    EXPECT_EQ(l[4], "4_fine.wav\t -23.0\t -23.0\t   0.0");
    for (int line : {2, 3, 4}) {
        const std::string n = std::to_string(line);
        EXPECT_TRUE(has_tags(n + ".end - 2 chars", {"error", line % 2 ? "bg_even" : "bg_odd"}));
        EXPECT_TRUE(has_tag(cell_index(line, 1) + " - 1 chars", "error")) << "the tab too";
    }
    ASSERT_EQ(records().size(), 4u);
    const char* errors[] = {"ffmpeg error", "Too short", "File not found"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records()[i].error, std::optional<std::string>(errors[i]));
        EXPECT_FALSE(records()[i].values.integrated_lufs || records()[i].values.true_peak ||
                     records()[i].values.lra);
    }
    EXPECT_FALSE(records()[3].error);
    EXPECT_EQ(app->status_bar().status(), "Completed: 4 files");
}

// Every label of the error cells, and the summary's own word, in the names
// of the folder and of its files: each failure shows its own kind, never a
// label that its path merely carries.
TEST_F(BatchRun, NamesHoldingEveryLabelNeverDecideTheCell) {
    const std::string labels = "Too short File not found ffmpeg not found ffmpeg error Summary:";
    const std::filesystem::path folder = dir.path() / labels;
    std::filesystem::create_directory(folder);
    auto name = [&](int n) { return std::to_string(n) + " " + labels + ".wav"; };
    auto file = [&](int n) { return (folder / name(n)).string(); };
    auto shown = [&](int n) { return shorten_name(name(n)); };
    auto write = [](const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    // The first run removes the third file, which is then gone at its turn.
    for (int n = 1; n <= 5; ++n) write(file(n), "");
    write(file(1) + ".fake", "remove " + file(3) + "\nexit 1\n---\nInvalid data found\n");
    write(file(2) + ".fake", "exit 0\n");
    {
        FakeFfmpegOnPath fake;
        ASSERT_TRUE(run_batch({file(4), file(3), file(2), file(1)}));
    }
    {
        TempDir empty_bin;
        ScopedEnv path("PATH", empty_bin.path().string());
        ASSERT_TRUE(run_batch({file(5)}));
    }
    {
        // An ffmpeg on PATH that may not be run: the platform's own words.
        // PATH cannot hold the colon of "Summary:".
        TempDir bin;
        const std::filesystem::path bin_folder = bin.path() / "Too short ffmpeg error";
        std::filesystem::create_directory(bin_folder);
        const std::string not_a_program = (bin_folder / "ffmpeg").string();
        write(not_a_program, "Too short File not found\n");
        std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_read);
        ScopedEnv path("PATH", bin_folder.string());
        ASSERT_TRUE(run_batch({file(5)}));
    }
    const std::string other = std::strerror(EACCES);
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 9u);
    EXPECT_EQ(l[1], shown(1) + "\t(ffmpeg error)");
    EXPECT_EQ(l[2], shown(2) + "\t(Too short)");
    EXPECT_EQ(l[3], shown(3) + "\t(File not found)");
    EXPECT_EQ(l[4], shown(4) + "\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[6], shown(5) + "\t(ffmpeg not found)");
    EXPECT_EQ(l[8], shown(5) + "\t(Error: " + other + ")");
    const std::vector<std::optional<std::string>> errors = {
        "ffmpeg error", "Too short", "File not found", std::nullopt, "ffmpeg not found", other};
    ASSERT_EQ(records().size(), errors.size());
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(records()[i].error, errors[i]) << i;
}

TEST_F(BatchRun, WithoutFfmpegEveryFileFailsAndTheBatchRunsToItsEnd) {
    TempDir empty_bin;
    ScopedEnv path("PATH", empty_bin.path().string());
    ASSERT_TRUE(run_batch({fake_file("a.wav"), fake_file("b.wav")}));
    const std::vector<std::string> l = lines();
    EXPECT_EQ(l[1], "a.wav\t(ffmpeg not found)");
    EXPECT_EQ(l[2], "b.wav\t(ffmpeg not found)");
    EXPECT_EQ(app->status_bar().status(), "Completed: 2 files");
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[1].error, std::optional<std::string>("ffmpeg not found"));
    EXPECT_TRUE(enabled(internals().export_btn));
}

TEST_F(BatchRun, OtherErrorTextsAndLineBreaksKeepEveryRowOnItsLine) {
    const std::string a = dir.file("a.wav");
    const std::string b = dir.file("b\nname.wav");
    const std::string c = dir.file("c.wav");
    const std::string d = dir.file("d.wav");
    app->measure_file = [&](const std::string& path, const MeasureOptions&) {
        if (path == a) return MeasurementResult::failed(FailureKind::Other, "bad\nthing\r\nhere");
        if (path == c) return MeasurementResult::failed(FailureKind::Other, "");
        return values(-23.0, -23.0, 0.0);
    };
    ASSERT_TRUE(run_batch({d, c, b, a}));
    const std::vector<std::string> l = lines();
    EXPECT_EQ(l[1], "a.wav\t(Error: bad\u240Athing\u240D\u240Ahere)");
    EXPECT_EQ(l[2], "b\u240Aname.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[3], "c.wav\t(Error: )");
    EXPECT_EQ(l[4], "d.wav\t -23.0\t -23.0\t   0.0");
    ASSERT_EQ(records().size(), 4u);
    EXPECT_EQ(records()[0].error, std::optional<std::string>("bad\nthing\r\nhere"));
    EXPECT_EQ(records()[1].filename, "b\nname.wav");
    EXPECT_EQ(records()[2].error, std::optional<std::string>(""));
}

TEST_F(BatchRun, ValueCellsCarryTheirThresholdTags) {
    struct Case {
        const char* name;
        std::optional<double> lufs, tp, lra;
        const char* row;
        const char *lufs_tag_name, *tp_tag_name;
    };
    const Case cases[] = {
        {"a.wav", -24.0, -1.0, 3.0, "\t -24.0\t  -1.0\t   3.0", "value_good", "value_good"},
        {"b.wav", -14.0, -0.9, 0.0, "\t -14.0\t  -0.9\t   0.0", "value_good", "value_warn"},
        {"c.wav", -24.1, -23.0, 12.5, "\t -24.1\t -23.0\t  12.5", "value_warn", "value_good"},
        {"d.wav", -13.9, -0.0, 0.25, "\t -13.9\t  -0.0\t   0.2", "value_warn", "value_warn"},
        {"e.wav", -24.04, -8.25, 0.75, "\t -24.0\t  -8.2\t   0.8", "value_warn", "value_good"},
        {"f.wav", std::nullopt, std::nullopt, std::nullopt, "\t   N/A\t   N/A\t   N/A",
         "value_normal", "value_normal"},
        {"g.wav", -100.0, std::nullopt, 1.0, "\t-100.0\t   N/A\t   1.0", "value_warn",
         "value_normal"},
    };
    std::map<std::string, MeasurementResult> by_path;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(dir.file(c.name));
        by_path[paths.back()] = values(c.lufs, c.tp, c.lra);
    }
    app->measure_file = [&](const std::string& path, const MeasureOptions&) {
        return by_path.at(path);
    };
    ASSERT_TRUE(run_batch(paths));
    const std::vector<std::string> l = lines();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const int line = static_cast<int>(i) + 2;
        EXPECT_EQ(l[i + 1], std::string(c.name) + c.row);
        EXPECT_TRUE(has_tag(cell_index(line, 1), c.lufs_tag_name)) << c.name;
        EXPECT_TRUE(has_tag(cell_index(line, 2), c.tp_tag_name)) << c.name;
        EXPECT_TRUE(has_tag(cell_index(line, 3), "value_normal")) << c.name;
        const ResultRecord r = records()[i];
        EXPECT_EQ(r.values.integrated_lufs, c.lufs) << c.name;
        EXPECT_EQ(r.values.true_peak, c.tp) << c.name;
        EXPECT_EQ(r.values.lra, c.lra) << c.name;
        EXPECT_FALSE(r.error) << c.name;
    }
}

TEST_F(BatchRun, AMeasurementThatThrowsFailsItsOwnFileOnly) {
    const std::string a = dir.file("a.wav"), b = dir.file("b.wav"), c = dir.file("c.wav");
    app->measure_file = [&](const std::string& path, const MeasureOptions&) {
        if (path == b) throw std::runtime_error("out of something");
        return values(-23.0, -23.0, 0.0);
    };
    ASSERT_TRUE(run_batch({a, b, c}));
    EXPECT_EQ(app->status_bar().status(), "Completed: 3 files");
    const std::vector<std::string> l = lines();
    EXPECT_EQ(l[1], "a.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[2], "b.wav\t(Error: out of something)");
    EXPECT_EQ(l[3], "c.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(records().size(), 3u);
    EXPECT_TRUE(enabled(internals().select_btn));
    EXPECT_TRUE(enabled(internals().clear_btn));
    EXPECT_TRUE(enabled(internals().export_btn));
    EXPECT_FALSE(enabled(internals().cancel_btn));
}

TEST_F(BatchRun, ARepeatedPathIsMeasuredOnceOnOneRow) {
    FakeFfmpegOnPath fake;
    const std::string a = fake_file("a.wav"), b = fake_file("b.wav");
    ASSERT_TRUE(run_batch({a, b, a}));
    const std::vector<std::string> l = lines();
    EXPECT_EQ(l[1], "a.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[2], "b.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(app->status_bar().status(), "Completed: 2 files");
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(fake.runs().size(), 2u);
}

TEST_F(BatchRun, ClearAfterABatchBringsBackTheGuideAndAFreshStart) {
    FakeFfmpegOnPath fake;
    ASSERT_TRUE(run_batch({fake_file("a.wav"), fake_file("b.wav")}));
    app->clear_output();
    EXPECT_EQ(app->table().area_text(), internals().guide_shown_text);
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_FALSE(enabled(internals().export_btn));
    EXPECT_TRUE(enabled(internals().select_btn));
    EXPECT_TRUE(enabled(internals().clear_btn));
    EXPECT_FALSE(enabled(internals().cancel_btn));
    EXPECT_TRUE(records().empty());

    ASSERT_TRUE(run_batch({fake_file("c.wav")}));
    const std::vector<std::string> l = lines();
    EXPECT_EQ(l[0], HEADER);
    EXPECT_EQ(l[1], "c.wav\t -23.0\t -23.0\t   0.0");
    EXPECT_TRUE(has_tag("2.0", "bg_odd"));
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(BatchRun, TheFirstRowOfAnAppendedSectionIsScrolledToTheTop) {
    FakeFfmpegOnPath fake;
    std::vector<std::string> first, second;
    for (int i = 0; i < 30; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "a%02d.wav", i);
        first.push_back(fake_file(name));
        std::snprintf(name, sizeof name, "b%02d.wav", i);
        second.push_back(fake_file(name));
    }
    ASSERT_TRUE(run_batch(first));
    EXPECT_EQ(top_line(), 2);
    ASSERT_TRUE(run_batch(second));
    // Header, 30 rows, the separator: the new section starts on line 33.
    EXPECT_EQ(line_of(second.front()), 33);
    EXPECT_EQ(top_line(), 33);
}

}  // namespace
}  // namespace quellaro::testing

namespace quellaro::testing {
namespace {

// The real open-files request, with Tk's dialog command answered by the test:
// what the dialog is asked for, and how its answer becomes a batch.
TEST_F(BatchRun, TheOpenDialogIsAskedForMediaFilesWithItsTwoFilterRows) {
    FakeFfmpegOnPath fake;
    const std::string a = fake_file("a b.wav"), c = fake_file("{c}.mp3");
    std::vector<std::string> seen;
    std::string answer = tk::Obj::list(std::vector<std::string>{c, a}).str();
    std::string dialog = interp->command("fake_dialog", [&](tk::Args args) {
        for (Tcl_Obj* o : args) seen.push_back(tk::Obj(o).str());
        Tcl_SetObjResult(interp->raw(), tk::Obj(answer).get());
    });
    interp->eval({"rename", "tk_getOpenFile", ""});
    interp->eval({"rename", dialog, "tk_getOpenFile"});

    app->select_files();
    ASSERT_TRUE(wait_for_completion());
    std::map<std::string, std::string> options;
    for (size_t i = 0; i + 1 < seen.size(); i += 2) options[seen[i]] = seen[i + 1];
    EXPECT_EQ(seen.size() % 2, 0u);
    EXPECT_EQ(options["-title"], "Select media files");
    EXPECT_EQ(options["-multiple"], "1");
    EXPECT_EQ(options.count("-initialdir") + options.count("-initialfile"), 0u);
    const std::vector<std::string> rows =
        tk::list_elements(interp->raw(), tk::Obj(options["-filetypes"]).get());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(tk::list_elements(interp->raw(), tk::Obj(rows[0]).get()),
              (std::vector<std::string>{"Media files", media_file_pattern()}));
    EXPECT_EQ(tk::list_elements(interp->raw(), tk::Obj(rows[1]).get()),
              (std::vector<std::string>{"All files", "*.*"}));
    EXPECT_EQ(internals().batch.queue, (std::vector<std::string>{a, c}));
    EXPECT_EQ(app->status_bar().status(), "Completed: 2 files");

    // A cancelled dialog answers with nothing.
    answer.clear();
    statuses.clear();
    app->select_files();
    run_for(200);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(records().size(), 2u);
}

}  // namespace
}  // namespace quellaro::testing
