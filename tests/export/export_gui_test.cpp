// Export in the real window: the dialog seam, failures, and the real Tk save
// dialog driven by keystrokes, with each of its file types.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "engine/csv.hpp"
#include "engine/report_html.hpp"
#include "engine/targets.hpp"
#include "gui_fixture.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

std::string reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::vector<ResultRecord> sample_records() {
    return {
        {"Bach, Air.flac", "/m/Bach, Air.flac", -16.04, -0.96, 7.25, std::nullopt},
        {"broken.wav", "/m/broken.wav", std::nullopt, std::nullopt, std::nullopt,
         "Invalid data found\nwhen processing input"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.mp3", "/m/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.mp3",
         -23.0, -0.0, std::nullopt, std::nullopt},
    };
}

class ExportGui : public testing::GuiTest {
  protected:
    // Everything the export must leave alone.
    struct State {
        std::string records;
        std::size_t record_count;
        std::string area;
        std::vector<bool> buttons;
        bool processing;
        int row_count;
        bool operator==(const State&) const = default;
    };

    State state() const {
        return {csv_text(records()),
                records().size(),
                app->table().area_text(),
                {enabled(internals().select_btn), enabled(internals().clear_btn),
                 enabled(internals().export_btn), enabled(internals().cancel_btn)},
                app->batch().running(),
                static_cast<int>(app->results().size())};
    }

    // The model holding exactly these records, each as the outcome of a
    // file that ended: its values, or a failure with the record's text.
    void hold(const std::vector<ResultRecord>& held) {
        ResultsModel& model = internals().results;
        model.clear();
        std::vector<std::string> paths;
        for (const ResultRecord& r : held) paths.push_back(r.filepath);
        const size_t first = model.add_batch(paths);
        for (size_t i = 0; i < held.size(); ++i)
            model.ended(first + i, held[i].error ? MeasurementResult::failed(FailureKind::Other,
                                                                             *held[i].error)
                                                 : MeasurementResult::measured(held[i].values));
        ASSERT_EQ(records().size(), held.size());
    }

    // A seam answer that records the proposed names.
    void answer_dialog(std::function<std::string()> answer) {
        app->ask_save_file = [this, answer](const std::string& initial_name) {
            proposed.push_back(initial_name);
            return answer();
        };
    }

    std::vector<std::string> proposed;
};

TEST_F(ExportGui, WithoutRecordsNothingHappens) {
    answer_dialog([] { return std::string("/tmp/never.csv"); });
    State before = state();
    app->export_csv();
    EXPECT_TRUE(proposed.empty()) << "no dialog without records";
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_EQ(state(), before);
}

TEST_F(ExportGui, ACancelledDialogChangesNothing) {
    hold(sample_records());
    answer_dialog([] { return std::string(); });
    State before = state();
    app->export_csv();
    EXPECT_EQ(proposed.size(), 1u);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_EQ(state(), before);
}

TEST_F(ExportGui, TheButtonWritesTheFileAndSaysWhere) {
    TempDir dir;
    const std::string path = dir.file("results, \"final\".csv");
    hold(sample_records());
    answer_dialog([path] { return path; });
    interp->eval({internals().export_btn, "configure", "-state", "normal"});
    State before = state();

    interp->eval({internals().export_btn, "invoke"});
    ASSERT_EQ(proposed.size(), 1u);
    EXPECT_EQ(read_bytes(path), csv_text(sample_records()));
    EXPECT_EQ(app->status_bar().status(), "Exported: " + path);
    EXPECT_EQ(state(), before);

    // The same records can go out again, replacing the file.
    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    interp->eval({internals().export_btn, "invoke"});
    EXPECT_EQ(read_bytes(path), csv_text(sample_records()));
    EXPECT_EQ(statuses, (std::vector<std::string>{"Exported: " + path, "Exported: " + path}));
    EXPECT_EQ(state(), before);
}

TEST_F(ExportGui, EachPressProposesANameFromTheLocalClock) {
    hold(sample_records());
    answer_dialog([] { return std::string(); });
    const std::string earliest = default_export_name(local_time_now());
    app->export_csv();
    app->export_csv();
    const std::string latest = default_export_name(local_time_now());
    ASSERT_EQ(proposed.size(), 2u);
    const std::regex pattern("audio_analysis_[0-9]{8}_[0-9]{6}\\.csv");
    for (const std::string& name : proposed) {
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
        // Same shape throughout, so text order is time order.
        EXPECT_GE(name, earliest);
        EXPECT_LE(name, latest);
    }
    EXPECT_LE(proposed[0], proposed[1]);
}

TEST_F(ExportGui, TheRecordsAtThePressAreWrittenEvenIfTheyChangeDuringTheDialog) {
    // The dialog's event loop can let a new batch start (a drop is not held
    // back by its grab); the export writes what was there when pressed.
    TempDir dir;
    const std::string path = dir.file("out.csv");
    hold(sample_records());
    answer_dialog([this, path] {
        hold({{"late.wav", "/late.wav", -1.0, -1.0, 1.0, std::nullopt}});
        return path;
    });
    app->export_csv();
    EXPECT_EQ(read_bytes(path), csv_text(sample_records()));
    EXPECT_EQ(app->status_bar().status(), "Exported: " + path);
}

TEST_F(ExportGui, ADialogThatFailsEndsInTheStatusBar) {
    hold(sample_records());
    app->ask_save_file = [](const std::string&) -> std::string {
        throw tk::Error("bad window path name \".gone\"");
    };
    State before = state();
    app->export_csv();
    EXPECT_EQ(statuses, std::vector<std::string>{"Export failed: bad window path name \".gone\""});
    EXPECT_EQ(state(), before);
}

// A path the file cannot be written to; prepare returns it and what must
// still be on disk afterwards (path and content; empty content: must not exist).
struct Failure {
    const char* what;
    std::function<std::string(const TempDir&)> prepare;
    int error;
    const char* kept_name;        // a file next to it whose content must survive, or null
    const char* words = nullptr;  // the reason shown, where it is not error's own text
};

void PrintTo(const Failure& c, std::ostream* out) {
    *out << c.what;
}

class ExportFailure : public ExportGui, public ::testing::WithParamInterface<Failure> {};

TEST_P(ExportFailure, IsReportedAndChangesNothingElse) {
    const Failure& c = GetParam();
    TempDir dir;
    const std::string path = c.prepare(dir);
    const std::string kept = c.kept_name ? read_bytes(dir.file(c.kept_name)) : "";
    hold(sample_records());
    answer_dialog([path] { return path; });
    State before = state();

    app->export_csv();
    EXPECT_EQ(statuses,
              std::vector<std::string>{"Export failed: " + (c.words ? c.words : reason(c.error))})
        << c.what;
    EXPECT_EQ(state(), before) << c.what;
    if (c.kept_name) {
        EXPECT_EQ(read_bytes(dir.file(c.kept_name)), kept) << c.what;
    }

    // Nothing is stuck: the same records export fine afterwards.
    const std::string good = dir.file("good.csv");
    answer_dialog([good] { return good; });
    app->export_csv();
    EXPECT_EQ(read_bytes(good), csv_text(sample_records()));
    EXPECT_EQ(app->status_bar().status(), "Exported: " + good);
}

const Failure FAILURES[] = {
    {"missing folder", [](const TempDir& d) { return d.file("no such folder/out.csv"); }, ENOENT,
     nullptr},
    {"path is a folder",
     [](const TempDir& d) {
         fs::create_directory(d.path() / "taken.csv");
         d.write("taken.csv/inside.txt", "inside\n");
         return d.file("taken.csv");
     },
     EISDIR, "taken.csv/inside.txt"},
    {"disk full after creation", [](const TempDir&) { return std::string("/dev/full"); }, ENOSPC,
     nullptr},
    // Nobody reads it: opening it for writing would freeze the window.
    {"fifo without a reader",
     [](const TempDir& d) {
         const std::string fifo = d.file("pipe.csv");
         if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         return fifo;
     },
     ENXIO, nullptr, "no program is reading the FIFO"},
};

INSTANTIATE_TEST_SUITE_P(Paths, ExportFailure, ::testing::ValuesIn(FAILURES),
                         [](const auto& param_info) {
                             return "case" + std::to_string(param_info.index);
                         });

// The report goes the CSV's way onto disk, and fails the same ways.
TEST_F(ExportGui, TheReportFailsAsTheCsvDoes) {
    hold(sample_records());
    interp->set_var(MainWindow::EXPORT_TYPE_VAR, MainWindow::EXPORT_TYPE_REPORT);
    for (const Failure& c : FAILURES) {
        TempDir dir;
        const std::string path = c.prepare(dir);
        const std::string kept = c.kept_name ? read_bytes(dir.file(c.kept_name)) : "";
        answer_dialog([path] { return path; });
        statuses.clear();
        State before = state();
        app->export_csv();
        EXPECT_EQ(statuses, std::vector<std::string>{"Export failed: " +
                                                     (c.words ? c.words : reason(c.error))})
            << c.what;
        EXPECT_EQ(state(), before) << c.what;
        if (c.kept_name) {
            EXPECT_EQ(read_bytes(dir.file(c.kept_name)), kept) << c.what;
        }
    }
}

TEST_F(ExportGui, AnExistingFileThatCannotBeReopenedKeepsItsContent) {
    // Out of file descriptors: opening fails for root as well.
    TempDir dir;
    const std::string path = dir.write("previous.csv", "previous export\r\n");
    hold(sample_records());
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    answer_dialog([path, saved] {
        int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &lowered);
        return path;
    });
    State before = state();
    app->export_csv();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(app->status_bar().status(), "Export failed: " + reason(EMFILE));
    EXPECT_EQ(read_bytes(path), "previous export\r\n");
    EXPECT_EQ(state(), before);
}

TEST_F(ExportGui, AWriteThatFailsPartWayKeepsTheOldFile) {
    // A file size limit stops the writing part way, for root too: the old
    // export stays whole, and no half file or temporary file is left.
    TempDir dir;
    const std::string path = dir.write("previous.csv", "previous export\r\n");
    hold(sample_records());
    const rlim_t cap = 64;
    ASSERT_GT(csv_text(sample_records()).size(), cap);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct sigaction ignore {
    }, saved_action{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_action);
    answer_dialog([path, saved, cap] {
        rlimit lowered = saved;
        lowered.rlim_cur = cap;
        setrlimit(RLIMIT_FSIZE, &lowered);
        return path;
    });
    State before = state();
    app->export_csv();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &saved_action, nullptr);
    EXPECT_EQ(statuses, std::vector<std::string>{"Export failed: " + reason(EFBIG)});
    EXPECT_EQ(read_bytes(path), "previous export\r\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"previous.csv"});
    EXPECT_EQ(state(), before);
}

// The real Tk save dialog. It is modal: export_csv waits in its event loop,
// so the test acts on it from timer steps.
class RealSaveDialog : public ExportGui {
  protected:
    const std::string dialog = ".__tk_filedialog";
    std::string entry() const { return dialog + ".contents.f2.ent"; }

    // Runs act once the dialog is up; gives up (cancelling the dialog so the
    // test cannot hang) after a minute. Other GUI tests may share the X
    // server and hold its focus, and Tk drops key events while its window
    // lacks the focus, so the entry takes it by force; act runs within the
    // same step, before any focus change from the server can be processed.
    void when_dialog_is_up(std::function<void()> act, int tries = 3000) {
        interp->after(20, [this, act, tries] {
            bool up = interp->call({"winfo", "exists", entry()}) == "1" &&
                      interp->call({"winfo", "ismapped", entry()}) == "1";
            if (up) {
                interp->eval({"focus", "-force", entry()});
                act();
            } else if (tries > 0) {
                when_dialog_is_up(act, tries - 1);
            } else {
                gave_up = true;
                interp->set_var("::tk::Priv(selectFilePath)", "");
            }
        });
    }

    void type(const std::string& text) {
        for (char c : text)
            interp->eval(
                {"event", "generate", entry(), "<KeyPress>", "-keysym", std::string(1, c)});
    }
    void press(const std::string& keysym) {
        interp->eval({"event", "generate", entry(), "<KeyPress>", "-keysym", keysym});
    }

    void SetUp() override {
        ExportGui::SetUp();
        hold(sample_records());
        // The dialog opens in the working folder; make that a fresh one.
        old_dir = interp->call({"pwd"});
        interp->eval({"cd", dir.path().string()});
    }
    void TearDown() override {
        interp->eval({"cd", old_dir});
        ExportGui::TearDown();
    }

    TempDir dir;
    std::string old_dir;
    bool gave_up = false;
};

TEST_F(RealSaveDialog, TypingANameAndReturnWritesTheFile) {
    std::string title, initial, filetypes, extension, initial_dir = "unset";
    std::vector<std::string> menu_labels;
    State before = state();
    when_dialog_is_up([&] {
        title = interp->call({"wm", "title", dialog});
        initial = interp->call({entry(), "get"});
        const std::string data = "::tk::dialog::file::__tk_filedialog";
        filetypes = interp->call({"set", data + "(origfiletypes)"});
        extension = interp->call({"set", data + "(-defaultextension)"});
        initial_dir = interp->call({"set", data + "(-initialdir)"});
        std::string menu = dialog + ".contents.f2.menu.m";
        int last = std::stoi(interp->call({menu, "index", "end"}));
        for (int i = 0; i <= last; ++i)
            menu_labels.push_back(interp->call({menu, "entrycget", i, "-label"}));
        // Typing replaces the proposed name, which is selected; no extension
        // typed, so the dialog adds ".csv".
        type("loudness");
        press("Return");
    });
    const std::string earliest = default_export_name(local_time_now());
    app->export_csv();
    const std::string latest = default_export_name(local_time_now());
    ASSERT_FALSE(gave_up) << "the save dialog never came up";

    EXPECT_EQ(title, "Export");
    EXPECT_TRUE(std::regex_match(initial, std::regex("audio_analysis_[0-9]{8}_[0-9]{6}\\.csv")))
        << initial;
    EXPECT_GE(initial, earliest);
    EXPECT_LE(initial, latest);
    EXPECT_EQ(filetypes,
              "{{CSV files} *.csv} {{CSV with verdicts} *.csv} {{Report (HTML)} *.html} "
              "{{All files} *.*}");
    // Tk shows each row with its pattern.
    EXPECT_EQ(menu_labels,
              (std::vector<std::string>{"CSV files (*.csv)", "CSV with verdicts (*.csv)",
                                        "Report (HTML) (*.html)", "All files (*.*)"}));
    EXPECT_EQ(extension, ".csv");
    EXPECT_EQ(initial_dir, "") << "the dialog opens where it opens by default";

    const fs::path written = fs::canonical(dir.path()) / "loudness.csv";
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(read_bytes(written.string()), csv_text(sample_records()));
    EXPECT_EQ(app->status_bar().status(), "Exported: " + written.string());
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(interp->call({"winfo", "ismapped", dialog}) == "1");
}

// Each file type of the dialog writes its own kind, and a name typed without
// an extension gets the type's; under "All files" it stays as typed.
TEST_F(RealSaveDialog, EachTypeWritesItsKindUnderItsExtension) {
    struct Case {
        int type;  // its row in the dialog's menu
        const char* written;
        std::function<bool(const std::string&)> holds;
    };
    const std::vector<ResultRecord> held = sample_records();
    const Target target = app->target_bar().target();
    const Case cases[] = {
        {0, "loudness.csv", [&](const std::string& b) { return b == csv_text(held); }},
        {1, "loudness.csv",
         [&](const std::string& b) { return b == csv_text_with_verdicts(held, target); }},
        {2, "loudness.html",
         [&](const std::string& b) {
             return b.starts_with("<!DOCTYPE html>") &&
                    b.find("<bdi>Bach, Air.flac</bdi>") != std::string::npos &&
                    b.find(html_text(target.name)) != std::string::npos;
         }},
        {3, "loudness", [&](const std::string& b) { return b == csv_text(held); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        // The dialog opens in this folder, the working one: emptied, kept.
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
            fs::remove(e.path());
        when_dialog_is_up([&] {
            interp->eval({dialog + ".contents.f2.menu.m", "invoke", c.type});
            interp->eval({entry(), "delete", 0, "end"});
            interp->eval({"focus", "-force", entry()});
            type("loudness");
            press("Return");
        });
        app->export_csv();
        ASSERT_FALSE(gave_up) << "the save dialog never came up";
        const fs::path written = fs::canonical(dir.path()) / c.written;
        std::string found;
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
            found += e.path().filename().string() + " ";
        ASSERT_TRUE(fs::exists(written)) << "found: " << found;
        EXPECT_TRUE(c.holds(read_bytes(written.string())));
        EXPECT_EQ(app->status_bar().status(), "Exported: " + written.string());
    }
}

TEST_F(RealSaveDialog, CancelWritesNothingAndKeepsTheStatus) {
    State before = state();
    when_dialog_is_up([&] { press("Escape"); });
    app->export_csv();
    ASSERT_FALSE(gave_up) << "the save dialog never came up";
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace quellaro
