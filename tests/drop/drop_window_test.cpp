// Drops on the real window: tkdnd loaded into the test's interpreter, files
// dragged by a GTK drag source in another process, moved with xdotool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "engine/csv.hpp"
#include "engine/drop_parse.hpp"
#include "engine/text_rules.hpp"
#include "gui_fixture.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quellaro::testing::FakeFfmpegOnPath;
using quellaro::testing::TempDir;
using quellaro::testing::UnprivilegedWhileInScope;
using Strings = std::vector<std::string>;

namespace quellaro {
namespace {

// A child process of the test, stopped and reaped when the object goes.
class Child {
  public:
    explicit Child(const Strings& argv, bool capture_stdout = false) {
        int fds[2] = {-1, -1};
        if (capture_stdout && pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            if (capture_stdout) {
                dup2(fds[1], STDOUT_FILENO);
                close(fds[0]);
                close(fds[1]);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (capture_stdout) {
            close(fds[1]);
            out_ = fds[0];
            fcntl(out_, F_SETFL, O_NONBLOCK);
        }
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool exited() {
        if (done_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) done_ = true;
        return done_;
    }
    // Reads what is available; returns a complete first line once there is one.
    bool line_ready(std::string& line) {
        char buf[256];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
        const size_t nl = text_.find('\n');
        if (nl == std::string::npos) return false;
        line = text_.substr(0, nl);
        return true;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool done_ = false;
    std::string text_;
};

class DropTest : public quellaro::testing::GuiTest {
  protected:
    // As the program starts: tkdnd is loaded before the window is built.
    void SetUp() override {
        interp = std::make_unique<tk::Interp>();
        app = std::make_unique<MainWindow>(*interp, ".", with_dnd() && load_dnd(*interp));
        std::string recorder = interp->command(
            "status_trace", [this](tk::Args) { statuses.push_back(app->status_bar().status()); });
        interp->eval({"trace", "add", "variable", internals().status_var, "write", recorder});
        interp->eval({"wm", "deiconify", "."});
        interp->eval({"update"});
    }
    virtual bool with_dnd() const { return true; }

    // Drags paths from a separate GTK client and releases them over the
    // centre of widget; returns once the pointer work is done and the source
    // has finished.
    void drag_onto(const std::string& widget, const Strings& paths) {
        // The source sits in the screen's far corner, clear of the window.
        const std::string corner_x = std::to_string(winfo("screenwidth", ".") - 160);
        const std::string corner_y = std::to_string(winfo("screenheight", ".") - 160);
        Strings argv = {QUELLARO_DROP_PYTHON, QUELLARO_DRAG_SOURCE, corner_x, corner_y};
        argv.insert(argv.end(), paths.begin(), paths.end());
        Child source(argv, true);
        std::string ready;
        ASSERT_TRUE(run_until([&] { return source.line_ready(ready) || source.exited(); }, 60000));
        int sx = 0, sy = 0, sw = 0, sh = 0;
        std::istringstream in(ready);
        std::string word;
        ASSERT_TRUE(in >> word >> sx >> sy >> sw >> sh) << "drag source said: " << ready;
        ASSERT_EQ(word, "ready");

        interp->eval({"update"});
        const int tx = winfo("rootx", widget) + winfo("width", widget) / 2;
        const int ty = winfo("rooty", widget) + winfo("height", widget) / 2;
        const int x0 = sx + sw / 2, y0 = sy + sh / 2;
        auto s = [](int v) { return std::to_string(v); };
        // The pauses only pace the pointer like a hand; no result hangs on them.
        Child mouse({"xdotool",
                     "mousemove",
                     s(x0),
                     s(y0),
                     "mousedown",
                     "1",
                     "sleep",
                     "0.2",
                     "mousemove",
                     s(x0 - 20),
                     s(y0 - 20),
                     "sleep",
                     "0.2",
                     "mousemove",
                     s((x0 + tx) / 2),
                     s((y0 + ty) / 2),
                     "sleep",
                     "0.2",
                     "mousemove",
                     s(tx),
                     s(ty),
                     "sleep",
                     "0.3",
                     "mousemove",
                     s(tx + 6),
                     s(ty + 6),
                     "sleep",
                     "0.5",
                     "mouseup",
                     "1"});
        ASSERT_TRUE(run_until([&] { return mouse.exited(); }, 60000));
        // The source leaves once its drag has ended either way.
        run_until([&] { return source.exited(); }, 30000);
    }

    // The names shown in the table's rows (the line's text before any cell).
    Strings row_names() {
        Strings names;
        const Strings all = lines();
        for (size_t i = 1; i < all.size(); ++i) {
            if (all[i].empty()) continue;
            names.push_back(all[i].substr(0, all[i].find('\t')));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool status_is(const std::string& text) { return app->status_bar().status() == text; }
};

class NoDndTest : public DropTest {
  protected:
    bool with_dnd() const override { return false; }
};

TEST_F(NoDndTest, GuideNamesTheMissingExtensionAndNothingIsRegistered) {
    const std::string guide = app->table().area_text();
    EXPECT_EQ(
        guide.rfind("\n\n        Click [Select Files] button\n\n        (For drag & drop: ", 0), 0u)
        << guide;
    EXPECT_NE(guide.find("tkdnd"), std::string::npos) << guide;
    EXPECT_EQ(guide.back(), ')');
    EXPECT_EQ(guide.find("Drop media files here"), std::string::npos);
    // The area has key and click bindings of its own (the row selection),
    // but none for drops.
    const std::string bindings = interp->call({"bind", internals().result_text});
    EXPECT_EQ(bindings.find("Drop"), std::string::npos) << bindings;
    EXPECT_FALSE(interp->try_eval({"package", "present", "tkdnd"}));
}

TEST_F(DropTest, ResultsAreaAloneTakesFilesThroughAPlainBinding) {
    ASSERT_TRUE(app->takes_drops());
    EXPECT_NE(app->table().area_text().find("Drop media files here"), std::string::npos);
    const std::string types =
        interp->call({"bind", internals().result_text, "<<DropTargetTypes>>"});
    EXPECT_NE(types.find("uri-list"), std::string::npos) << types;
    EXPECT_EQ(types.find("text/plain"), std::string::npos) << types;
    // A command name and the payload code, nothing that tkdnd's own % map
    // could disturb.
    const std::string script = interp->call({"bind", internals().result_text, "<<Drop>>"});
    EXPECT_TRUE(std::regex_match(script, std::regex(R"(::quellaro::[A-Za-z_0-9]+ %D)"))) << script;
    for (const std::string& w :
         {internals().select_btn, internals().status_bar, internals().thread_label})
        EXPECT_EQ(interp->call({"bind", w, "<<DropTargetTypes>>"}), "") << w;
}

TEST_F(DropTest, DraggedFilesAndFolderBecomeRows) {
    FakeFfmpegOnPath fake;
    TempDir tmp;
    const Strings names = {"a b.wav",        "日本語 ファイル.wav", "Русский.wav",
                           "Åland mix.flac", "50%D off %W.mp3",     "\U0001F3B5 song.wav"};
    Strings dropped;
    for (const std::string& n : names) dropped.push_back(tmp.write(n, "x"));
    fs::create_directory(tmp.path() / "album dir");
    tmp.write("album dir/track 1.wav", "x");
    tmp.write("album dir/cover.jpg", "x");
    fs::create_directory(tmp.path() / "album dir" / "sub");
    tmp.write("album dir/sub/deep.wav", "x");
    dropped.push_back(tmp.file("album dir"));

    drag_onto(internals().result_text, dropped);
    ASSERT_TRUE(
        run_until([&] { return app->status_bar().status().rfind("Completed", 0) == 0; }, 120000))
        << app->status_bar().status();
    Strings expected = names;
    expected.push_back("track 1.wav");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(row_names(), expected);
    EXPECT_EQ(app->status_bar().status(), "Completed: 7 files (skipped 1 unsupported)");
    Strings recorded;
    for (const ResultRecord& r : records()) recorded.push_back(r.filepath);
    std::sort(recorded.begin(), recorded.end());
    Strings expected_paths(dropped.begin(), dropped.end() - 1);
    expected_paths.push_back(tmp.file("album dir/track 1.wav"));
    std::sort(expected_paths.begin(), expected_paths.end());
    EXPECT_EQ(recorded, expected_paths);
}

// Windows hands a drop over as separate paths: none is parsed, so names
// that a payload's list syntax would split or unquote come through whole.
TEST_F(DropTest, PathsDroppedOneByOneAreTakenExactly) {
    FakeFfmpegOnPath fake;
    TempDir tmp;
    const Strings names = {"{a} b.wav", "x}{y.wav", "back\\slash\\.wav", " blank at both ends .wav",
                           "\"quoted\" [br].flac"};
    Strings dropped;
    for (const std::string& n : names) dropped.push_back(tmp.write(n, "x"));
    fs::create_directory(tmp.path() / "{folder}");
    tmp.write("{folder}/in {folder}.wav", "x");
    dropped.push_back(tmp.file("{folder}"));

    app->on_dropped_paths(dropped);
    ASSERT_TRUE(
        run_until([&] { return app->status_bar().status().rfind("Completed", 0) == 0; }, 120000))
        << app->status_bar().status();
    Strings recorded;
    for (const ResultRecord& r : records()) recorded.push_back(r.filepath);
    std::sort(recorded.begin(), recorded.end());
    Strings expected(dropped.begin(), dropped.end() - 1);
    expected.push_back(tmp.file("{folder}/in {folder}.wav"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);
}

TEST_F(DropTest, DragReleasedOutsideTheResultsAreaDoesNothing) {
    TempDir tmp;
    const std::string file = tmp.write("a.wav", "x");
    drag_onto(internals().select_btn, {file});
    tk::pump_pending();
    EXPECT_EQ(app->status_bar().status(), "Ready");
    EXPECT_NE(app->table().area_text().find("Drop media files here"), std::string::npos);
    EXPECT_FALSE(app->batch().running());
}

TEST_F(DropTest, DragDuringBatchIsRefusedAndProgressComesBack) {
    FakeFfmpegOnPath fake;
    TempDir tmp;
    const std::string slow = tmp.write("a slow.wav", "x");
    const std::string next = tmp.write("b next.wav", "x");
    const std::string pidfile = tmp.file("fake.pid");
    // The first file holds the worker until the test lets it go.
    tmp.write("a slow.wav.fake", "pidfile " + pidfile + "\nsleep 600000\n");
    const std::string late = tmp.write("c late.wav", "x");

    // One at a time: the slow file, first in order, is the one being measured.
    app->batch().set_jobs(1);
    app->process_files({next, slow});
    ASSERT_TRUE(run_until(
        [&] { return fs::exists(pidfile) && status_is("Processing (1/2): a slow.wav"); }));

    drag_onto(internals().result_text, {late});
    const std::string refused = "Processing... Please wait (drop ignored)";
    ASSERT_TRUE(run_until(
        [&] { return std::find(statuses.begin(), statuses.end(), refused) != statuses.end(); }));
    // The restore, 2 s after the drop, brings back the file being measured.
    ASSERT_TRUE(run_until([&] {
        auto r = std::find(statuses.begin(), statuses.end(), refused);
        return std::find(r, statuses.end(), "Processing (1/2): a slow.wav") != statuses.end();
    }));
    EXPECT_EQ(row_names(), (Strings{"a slow.wav", "b next.wav"}));

    app->cancel_processing();
    std::ifstream pid_in(pidfile);
    int pid = 0;
    pid_in >> pid;
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for_completion());
}

TEST_F(DropTest, DropWithoutAnyFileChangesNothing) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "only dirs" / "x");
    const std::string before = app->table().area_text();
    for (const std::string& payload :
         {std::string("{/no/such path.wav} /nothing/here"), std::string(""), std::string("{ }"),
          tk::Obj::list({tmp.file("only dirs")}).str()}) {
        app->on_drop(payload);
        EXPECT_EQ(app->status_bar().status(), "Ready") << payload;
        EXPECT_EQ(app->table().area_text(), before) << payload;
        EXPECT_FALSE(app->batch().running());
    }
    EXPECT_TRUE(statuses.empty());
}

TEST_F(DropTest, FolderOfUnsupportedFilesEndsInTheSkippedReport) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "pictures");
    for (const char* n : {"a.jpg", "b.png", "c.gif"}) tmp.write("pictures/" + std::string(n), "x");
    fs::create_directory(tmp.path() / "pictures" / "more.wav");
    // Neither files nor folders: counted with the skipped files.
    fs::create_symlink(tmp.file("gone.wav"), tmp.file("pictures/dangling.wav"));
    ASSERT_EQ(mkfifo(tmp.file("pictures/pipe.wav").c_str(), 0600), 0);
    app->on_drop(tk::Obj::list({tmp.file("pictures")}).str());
    EXPECT_EQ(app->status_bar().status(), "No supported files (skipped 5 unsupported files)");
    EXPECT_FALSE(app->batch().running());
}

// The restore reads the rows back, with no worker in play: the batch state
// is set as a running batch would have it.
TEST_F(DropTest, UnreadableFolderIsNamedInTheStatusBar) {
    TempDir tmp;
    const fs::path locked = tmp.path() / "locked folder";
    fs::create_directory(locked);
    tmp.write("locked folder/a.wav", "x");
    fs::permissions(locked, fs::perms::none);
    UnprivilegedWhileInScope unprivileged;
    if (faccessat(AT_FDCWD, locked.c_str(), R_OK, AT_EACCESS) == 0)
        GTEST_SKIP() << "permissions do not bind this user";
    app->on_drop(tk::Obj::list({locked.string()}).str());
    EXPECT_EQ(app->status_bar().status(), "Cannot read folder: " + locked.string());
    EXPECT_FALSE(app->batch().running());
}

TEST_F(DropTest, RestoredTextIsTheMostRecentProgressText) {
    const std::string long_name = std::string(50, 'n') + ".wav";
    const Strings queue = {"/m/one.wav", "/m/" + long_name, "/m/three.wav"};
    show_section(queue, true);
    internals().batch.queue = queue;
    internals().batch.running = true;

    // Files run side by side, so no row tells which one is news: the text of
    // the file that started last is, in full, whatever the rows hold.
    const char* const progress[] = {"", "Processing (1/3): one.wav", "Processing (3/3): three.wav"};
    const char* const expected[] = {"Processing...", "Processing (1/3): one.wav",
                                    "Processing (3/3): three.wav"};
    for (size_t i = 0; i < std::size(progress); ++i) {
        internals().batch.last_progress_text = progress[i];
        app->status_bar().set_status("something else");
        app->restore_processing_status();
        EXPECT_EQ(app->status_bar().status(), expected[i]);
    }
    app->batch().file_started(1, "Processing (2/3): " + long_name,
                              "Processing (2/3): " + long_name);
    app->status_bar().set_status("something else");
    app->restore_processing_status();
    EXPECT_EQ(app->status_bar().status(), "Processing (2/3): " + long_name);

    app->status_bar().set_status("Completed: 3 files");
    internals().batch.running = false;
    app->restore_processing_status();
    EXPECT_EQ(app->status_bar().status(), "Completed: 3 files");
    internals().batch.running = true;
    internals().batch.queue.clear();
    app->restore_processing_status();
    EXPECT_EQ(app->status_bar().status(), "Completed: 3 files");
    internals().batch.running = false;
}

TEST_F(DropTest, EveryRefusedDropBringsItsOwnRestore) {
    show_section({"/m/x.wav"}, true);
    internals().batch.queue = {"/m/x.wav"};
    internals().batch.running = true;
    internals().batch.last_progress_text = "Processing (1/1): x.wav";
    app->on_drop("/m/anything.wav");
    app->on_drop("{/m/else.wav}");
    // Paths handed over one by one (Windows' drops) meet the same refusal.
    app->on_dropped_paths({"/m/third.wav"});
    EXPECT_EQ(app->status_bar().status(), "Processing... Please wait (drop ignored)");
    const std::string restored = "Processing (1/1): x.wav";
    ASSERT_TRUE(
        run_until([&] { return std::count(statuses.begin(), statuses.end(), restored) == 3; }));
    // After the batch has ended a restore leaves the text alone. A step set
    // to fall due after the restore tells when the restore has run.
    app->on_drop("/m/late.wav");
    bool later_step_ran = false;
    interp->after(2001, [&] { later_step_ran = true; });
    internals().batch.running = false;
    app->status_bar().set_status("Completed: 1 file");
    ASSERT_TRUE(run_until([&] { return later_step_ran; }));
    EXPECT_EQ(app->status_bar().status(), "Completed: 1 file");
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Names that break quoting, scripts, lines and encodings, each a real audio
// file measured by the real ffmpeg, whichever door it comes through.
const Strings HOSTILE_NAMES = {
    "[exec touch PWNED].wav",
    "$env(HOME).wav",
    "{a} b.wav",
    "a{b.wav",
    "a}b.wav",
    "a]b.wav",
    "a\\b.wav",
    "back\\slash{.wav",
    "\"q\".wav",
    "12\"mix.wav",
    "-i.wav",
    ";rm -rf x;.wav",
    "%D %W.wav",
    "  leading blanks.wav",
    "trailing blanks  .wav",
    "no\u00a0break.wav",
    "ideographic\u3000space.wav",
    "line\u2028separator.wav",
    "line\nbreak.wav",
    "tab\there.wav",
    std::string(246, 'n') + ".wav",
    "\u65e5\u672c" + repeated("\u8a9e", 80) + ".wav",  // 3 * 82 + 4 = 250 bytes
    "caf\u00e9.wav",
    "cafe\u0301.wav",
    "\u05e9\u05d9\u05e8 \u05d0\u05d4\u05d1\u05d4.wav",
    "\U0001F3B5 song.wav",
    "\U00020BB7\u91ce\u5bb6 \U0001F600.wav",
};

// The records of a CSV file by the standard rules: quoted fields may hold
// commas, quotes (doubled) and line breaks; records end with CR LF.
std::vector<Strings> read_csv_records(const std::string& text) {
    std::vector<Strings> rows(1);
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::exchange(field, {}));
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(std::exchange(field, {}));
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

class HostileNames : public DropTest {
  protected:
    void SetUp() override {
        DropTest::SetUp();
        testing::make_tone(tone.file("tone.wav"), 1.0);
        for (const std::string& name : HOSTILE_NAMES) {
            ASSERT_LE(name.size(), 250u) << name;
            fs::copy_file(tone.path() / "tone.wav", path_from_utf8(files.file(name)));
            paths.push_back(files.file(name));
        }
        old_dir = interp->call({"pwd"});
        interp->eval({"cd", files.path().string()});
    }
    void TearDown() override {
        interp->eval({"cd", old_dir});
        DropTest::TearDown();
    }

    // Every file measured and recorded under its own path, one row a line,
    // and nothing run that a name spells.
    void expect_all_measured() {
        ASSERT_EQ(records().size(), HOSTILE_NAMES.size()) << app->status_bar().status();
        Strings recorded, names;
        for (const ResultRecord& r : records()) {
            EXPECT_FALSE(r.error) << r.filepath << ": " << *r.error;
            EXPECT_TRUE(r.values.integrated_lufs && r.values.true_peak && r.values.lra)
                << r.filepath;
            recorded.push_back(r.filepath);
            names.push_back(r.filename);
        }
        Strings expected_paths = paths, expected_names = HOSTILE_NAMES;
        std::sort(recorded.begin(), recorded.end());
        std::sort(names.begin(), names.end());
        std::sort(expected_paths.begin(), expected_paths.end());
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(recorded, expected_paths);
        EXPECT_EQ(names, expected_names);
        // From the first row on, the table holds the rows alone, each with
        // its three cells: no name spilled onto a line of its own.
        const Strings all = lines();
        ASSERT_EQ(app->results().size(), HOSTILE_NAMES.size());
        int first = static_cast<int>(all.size());
        for (const ResultRow& row : app->results().rows()) first = std::min(first, row.line);
        size_t rows = 0;
        for (size_t i = static_cast<size_t>(first) - 1; i < all.size(); ++i) {
            if (all[i].empty()) continue;
            ++rows;
            EXPECT_EQ(std::count(all[i].begin(), all[i].end(), '\t'), 3) << all[i];
        }
        EXPECT_EQ(rows, HOSTILE_NAMES.size());
        // Each file's own row shows its name, emoji counted two columns wide.
        for (const ResultRow& r : app->results().rows()) {
            const std::string& row = all.at(static_cast<size_t>(r.line) - 1);
            EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 3) << r.path;
            EXPECT_EQ(row.substr(0, row.find('\t')),
                      shorten_name(line_safe(base_name(r.path), false)))
                << r.path;
        }
        EXPECT_FALSE(fs::exists(files.path() / "PWNED"));
        EXPECT_FALSE(fs::exists(fs::path(old_dir) / "PWNED"));
    }

    // Runs act once the open or save dialog is up, from a timer step, since
    // the dialog waits in its own event loop. The entry takes the focus by
    // force: Tk drops key events while its window lacks it.
    void when_dialog_is_up(std::function<void()> act, int tries = 3000) {
        interp->after(20, [this, act, tries] {
            const bool up = interp->call({"winfo", "exists", entry}) == "1" &&
                            interp->call({"winfo", "ismapped", entry}) == "1";
            if (up) {
                interp->eval({"focus", "-force", entry});
                act();
                // Should the dialog not take the answer, it is cancelled, so
                // the test fails rather than hangs.
                interp->after(20000, [this] {
                    if (interp->call({"winfo", "exists", entry}) == "1" &&
                        interp->call({"winfo", "ismapped", entry}) == "1") {
                        gave_up = true;
                        interp->set_var("::tk::Priv(selectFilePath)", "");
                    }
                });
            } else if (tries > 0) {
                when_dialog_is_up(act, tries - 1);
            } else {
                gave_up = true;
                interp->set_var("::tk::Priv(selectFilePath)", "");
            }
        });
    }
    // Puts text into the dialog's name entry, as typing or pasting would,
    // and presses Return.
    void enter_in_dialog(const std::string& text) {
        interp->eval({entry, "delete", 0, "end"});
        interp->eval({entry, "insert", 0, text});
        interp->eval({"event", "generate", entry, "<KeyPress>", "-keysym", "Return"});
    }

    // Exports through the real save dialog into a folder with an emoji in its
    // name, to a file with one in its own; the CSV must give back every name
    // and path byte for byte.
    void export_and_read_back() {
        const std::string folder = files.file("out \U0001F4C1");
        fs::create_directory(path_from_utf8(folder));
        const std::string target = folder + "/out_\U0001F3B5.csv";
        when_dialog_is_up([&] { enter_in_dialog(target); });
        app->export_csv();
        ASSERT_FALSE(gave_up) << "the save dialog never came up or never took the name";
        EXPECT_EQ(app->status_bar().status(), "Exported: " + target);
        ASSERT_TRUE(is_regular_file_path(target)) << "no file at " << target;
        const std::string text = testing::read_bytes(target);
        EXPECT_EQ(text, csv_text(records()));
        ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
        const std::vector<Strings> rows = read_csv_records(text.substr(3));
        ASSERT_EQ(rows.size(), records().size() + 1);
        for (size_t i = 0; i < records().size(); ++i) {
            ASSERT_EQ(rows[i + 1].size(), 6u);
            EXPECT_EQ(rows[i + 1][0], records()[i].filename);
            EXPECT_EQ(rows[i + 1][1], records()[i].filepath);
        }
    }

    const std::string entry = ".__tk_filedialog.contents.f2.ent";
    TempDir tone, files;
    Strings paths;
    std::string old_dir;
    bool gave_up = false;
};

TEST_F(HostileNames, ThroughARealDragEveryFileIsMeasuredAndExported) {
    drag_onto(internals().result_text, paths);
    ASSERT_TRUE(
        run_until([&] { return app->status_bar().status().rfind("Completed", 0) == 0; }, 180000))
        << app->status_bar().status();
    expect_all_measured();
    export_and_read_back();
}

TEST_F(HostileNames, ThroughTheRealOpenDialogEveryFileIsMeasuredAndExported) {
    // As a user selects every file the dialog lists and presses Return: the
    // names come from Tcl's own reading of the folder.
    when_dialog_is_up([&] {
        const std::string icons = ".__tk_filedialog.contents.icons";
        // The icon list's "end" is one past the last item; a larger index
        // stands for the last.
        interp->eval({icons, "selection", "set", 0, 100000});
        interp->eval({"event", "generate", icons, "<<ListboxSelect>>"});
        interp->eval({"event", "generate", entry, "<KeyPress>", "-keysym", "Return"});
    });
    app->select_files();
    ASSERT_FALSE(gave_up) << "the open dialog never came up or never took the selection";
    ASSERT_TRUE(wait_for_completion(180000)) << app->status_bar().status();
    expect_all_measured();
    export_and_read_back();
}

}  // namespace
}  // namespace quellaro
