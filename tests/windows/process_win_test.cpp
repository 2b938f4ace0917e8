// The child process on Windows, run under Wine: what the C runtime of the
// child receives, where ffmpeg is found, floods on both pipes, exit codes.
// The fake ffmpeg sits beside this program as "fake_ffmpeg.exe"; tests copy
// it to "ffmpeg.exe" where they need one and remove it afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/paths.hpp"
#include "base/resource_path.hpp"
#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "measure/program_search_win.hpp"
#include "wide.hpp"

namespace {

namespace fs = std::filesystem;
using quellaro::path_from_utf8;
using quellaro::program_directory;
using quellaro::utf8_from_path;
namespace process = quellaro::process;

void set_env(const std::string& name, const std::string& value) {
    ASSERT_EQ(_wputenv_s(widen(name).c_str(), widen(value).c_str()), 0);
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Through a string stream rather than istreambuf_iterator, which GCC 12
    // wrongly warns may dereference null.
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

fs::path program_dir() {
    return path_from_utf8(program_directory());
}

fs::path fake() {
    return program_dir() / "fake_ffmpeg.exe";
}

process::RunOptions keep_stdout() {
    process::RunOptions options;
    options.keep_stdout = true;
    return options;
}

// Per run, the argument vector that the fake's C runtime handed it.
std::vector<std::vector<std::string>> read_argv_log(const fs::path& log) {
    const std::string all = read_bytes(log);
    std::vector<std::vector<std::string>> runs;
    size_t pos = 0;
    auto number_until = [&](char end) {
        const size_t stop = all.find(end, pos);
        const size_t n = std::stoul(all.substr(pos, stop - pos));
        pos = stop + 1;
        return n;
    };
    while (pos < all.size()) {
        const size_t argc = number_until('\n');
        std::vector<std::string> run;
        for (size_t i = 0; i < argc; ++i) {
            const size_t len = number_until(':');
            run.push_back(all.substr(pos, len));
            pos += len + 1;
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

// A fresh folder for one test, with the argument log and a PATH of its own;
// everything it placed, "ffmpeg.exe" beside the program included, goes away
// with it.
class ChildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
               path_from_utf8("quellaro win " + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(rd() % 1000000) + " 日本");
        fs::create_directories(dir_);
        empty_ = dir_ / "empty";
        fs::create_directories(empty_);
        old_path_ = _wgetenv(L"PATH") ? _wgetenv(L"PATH") : L"";
        set_env("QUELLARO_FAKE_ARGV_LOG", utf8_from_path(log()));
        set_env("PATH", utf8_from_path(empty_));
    }
    void TearDown() override {
        _wputenv_s(L"PATH", old_path_.c_str());
        _wputenv_s(L"QUELLARO_FAKE_ARGV_LOG", L"");
        std::error_code ec;
        fs::remove(program_dir() / "ffmpeg.exe", ec);
        fs::remove_all(dir_, ec);
    }
    fs::path log() const { return dir_ / "argv.log"; }
    // An input file for analyze_audio, with the fake's behaviour beside it.
    std::string input(const std::string& name, const std::string& behaviour = "") {
        write_bytes(dir_ / path_from_utf8(name), "not really audio");
        if (!behaviour.empty()) write_bytes(dir_ / path_from_utf8(name + ".fake"), behaviour);
        return utf8_from_path(dir_ / path_from_utf8(name));
    }
    void fake_beside_program() { fs::copy_file(fake(), program_dir() / "ffmpeg.exe"); }
    fs::path fake_on_path() {
        const fs::path bin = dir_ / path_from_utf8("bin with blanks");
        fs::create_directories(bin);
        fs::copy_file(fake(), bin / "ffmpeg.exe");
        set_env("PATH", utf8_from_path(bin));
        return bin;
    }

    fs::path dir_, empty_;
    std::wstring old_path_;
};

TEST_F(ChildTest, EveryArgumentArrivesUnchangedAndWhole) {
    const std::vector<std::string> args = {
        utf8_from_path(fake()),
        R"(C:\Program Files\x y\)",
        R"(C:\dir\\)",
        R"(say "hi")",
        R"(\\"quoted\\")",
        R"(a\\\"b c)",
        "",
        "tab\there",
        "日本語 ファイル.wav",
        "Ωμέγα😀",
        "$(echo no) [exec no] %PATH% a&b|c>d ^x",
        "-",
        "\"",
        "",
    };
    const auto outcome = process::run(args);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome))
        << std::get<process::Failed>(outcome).message();
    EXPECT_EQ(std::get<process::Finished>(outcome).exit_status, 0);
    const auto runs = read_argv_log(log());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], args);
}

TEST_F(ChildTest, TheChildStartsHiddenWithItsOutputOnPipes) {
    const fs::path startup = dir_ / "startup.txt";
    const std::string file = input("hidden.wav", "startup " + utf8_from_path(startup) + "\n");
    const auto outcome = process::run({utf8_from_path(fake()), "-i", file});
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    std::ifstream in(startup);
    unsigned long flags = 0;
    int show = -1, console_window = -1;
    in >> flags >> show >> console_window;
    ASSERT_TRUE(in) << "the fake wrote no startup record";
    EXPECT_TRUE(flags & STARTF_USESHOWWINDOW);
    EXPECT_TRUE(flags & STARTF_USESTDHANDLES);
    EXPECT_EQ(show, SW_HIDE);
    EXPECT_EQ(console_window, 0);  // CREATE_NO_WINDOW: a console without a window
}

// The tool runs below the program's priority, so a batch that fills every
// processor leaves the window first in line.
TEST_F(ChildTest, TheChildRunsBelowNormalPriority) {
    const fs::path priority = dir_ / "priority.txt";
    const std::string file = input("low.wav", "priority " + utf8_from_path(priority) + "\n");
    const auto outcome = process::run({utf8_from_path(fake()), "-i", file});
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    unsigned long got = 0;
    std::ifstream(priority) >> got;
    EXPECT_EQ(got, static_cast<unsigned long>(BELOW_NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

TEST_F(ChildTest, OnlyThePipesAreInherited) {
    // An inheritable handle of the parent's that a careless start would pass
    // on to the child.
    const fs::path held = dir_ / "held open.txt";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE h = CreateFileW(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const fs::path seen = dir_ / "seen.txt";
    const std::string file =
        input("inherit.wav", "handle " + std::to_string(reinterpret_cast<uintptr_t>(h)) + " " +
                                 utf8_from_path(seen) + "\n");
    const auto outcome = process::run({utf8_from_path(fake()), "-i", file});
    CloseHandle(h);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const std::string child_view = read_bytes(seen);
    ASSERT_FALSE(child_view.empty()) << "the fake wrote nothing";
    EXPECT_EQ(child_view.find("held open"), std::string::npos) << child_view;
}

TEST_F(ChildTest, TheChildReadsTheNullDevice) {
    const fs::path seen = dir_ / "stdin.txt";
    const std::string file = input("stdin.wav", "stdin " + utf8_from_path(seen) + "\n");
    const auto outcome = process::run({utf8_from_path(fake()), "-i", file});
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    // A character device that ends at once: never the program's console or
    // whatever input it was given.
    EXPECT_EQ(read_bytes(seen), std::to_string(FILE_TYPE_CHAR) + " 0\n");
}

TEST_F(ChildTest, TheStopSignalEndsRunsAndKeepsNewOnesFromStarting) {
    const fs::path pidfile = dir_ / "pid.txt";
    // Far longer than any test may take: only the stop ends it early.
    const std::string file =
        input("hung.wav", "pidfile " + utf8_from_path(pidfile) + "\nsleep 600000\n");
    process::StopSignal stop;
    process::Outcome outcome;
    std::thread worker([&] {
        outcome = process::run({utf8_from_path(fake()), "-i", file}, {.stop = &stop});
    });
    for (int i = 0; i < 6000 && read_bytes(pidfile).find('\n') == std::string::npos; ++i) Sleep(10);
    const bool started = read_bytes(pidfile).find('\n') != std::string::npos;
    stop.stop();
    worker.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(std::holds_alternative<process::Stopped>(outcome));

    const std::string quick = input("quick.wav", "exit 0\n");
    EXPECT_TRUE(std::holds_alternative<process::Stopped>(
        process::run({utf8_from_path(fake()), "-i", quick}, {.stop = &stop})));
    EXPECT_EQ(read_argv_log(log()).size(), 1u) << "the late run must not start";

    // Unstopped, a run that ends by itself finishes as usual.
    process::StopSignal unused;
    const auto done = process::run({utf8_from_path(fake()), "-i", quick}, {.stop = &unused});
    ASSERT_TRUE(std::holds_alternative<process::Finished>(done));
}

// A tool that exits while a process it started still holds its pipes: the
// run reads what the pipes held and ends after a short grace, and the
// grandchild, in the child's job, ends with the run.
TEST_F(ChildTest, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
    const fs::path pidfile = dir_ / "grandchild.txt";
    const std::string file =
        input("parent.wav", "grandchild " + utf8_from_path(pidfile) + "\nexit 3\n---\nsummary\n");
    const auto outcome = process::run({utf8_from_path(fake()), "-i", file});
    const int pid = std::atoi(read_bytes(pidfile).c_str());
    ASSERT_GT(pid, 0) << "the child wrote its grandchild's id before it ended";
    bool still_running = false;
    if (const HANDLE g =
            OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
        // A terminated process takes a moment to go.
        still_running = WaitForSingleObject(g, 30000) == WAIT_TIMEOUT;
        TerminateProcess(g, 1);
        CloseHandle(g);
    }
    EXPECT_FALSE(still_running) << "the grandchild outlived the run";
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    EXPECT_EQ(std::get<process::Finished>(outcome).exit_status, 3);
    EXPECT_EQ(std::get<process::Finished>(outcome).err, "summary\n");
}

TEST_F(ChildTest, AProgramInAFolderWithBlanksAndNonLatinNamesRuns) {
    const fs::path bin = dir_ / path_from_utf8("prog ραμ 目录");
    fs::create_directories(bin);
    fs::copy_file(fake(), bin / "ffmpeg.exe");
    const std::vector<std::string> args = {utf8_from_path(bin / "ffmpeg.exe"), "-i", "x y.wav"};
    const auto outcome = process::run(args);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome))
        << std::get<process::Failed>(outcome).message();
    EXPECT_EQ(read_argv_log(log()), std::vector<std::vector<std::string>>{args});
}

TEST_F(ChildTest, ExitStatusAndBothStreamsComeBackAsWritten) {
    const std::string err = "I:\xFF\xFE -1 LUFS\r\nend\n";
    for (int status : {0, 1, 3, 255}) {
        const std::string file = input("s" + std::to_string(status) + ".wav",
                                       "exit " + std::to_string(status) + "\n---\n" + err);
        const auto outcome = process::run({utf8_from_path(fake()), "-i", file}, keep_stdout());
        ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
        const auto& finished = std::get<process::Finished>(outcome);
        EXPECT_EQ(finished.exit_status, status);
        EXPECT_EQ(finished.err, err);  // raw bytes, no text-mode conversion
        EXPECT_EQ(finished.out, "");
    }
}

TEST_F(ChildTest, FloodsOnBothStreamsAtOnceDoNotDeadlock) {
    const long each = 24L * 1024 * 1024;
    const std::string file = input("flood.wav", "stdout " + std::to_string(each) + "\nstderr " +
                                                    std::to_string(each) + "\n---\nSummary:\n");
    const auto outcome = process::run({utf8_from_path(fake()), "-i", file}, keep_stdout());
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const auto& finished = std::get<process::Finished>(outcome);
    EXPECT_EQ(finished.out.size(), static_cast<size_t>(each));
    EXPECT_EQ(finished.err.size(), static_cast<size_t>(each) + 9);
    EXPECT_EQ(finished.err.substr(finished.err.size() - 9), "Summary:\n");
}

TEST_F(ChildTest, StandardErrorStreamsWhileTheChildRuns) {
    // 30 frames 30 ms apart: pieces come while the child runs, one at a
    // time, and none once run() has returned.
    const std::string file = input("stream.wav", "frames 30\nframe_pause 30\nexit 2\n");
    std::string streamed;
    size_t pieces = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, returned{false}, late{false};
    process::RunOptions options;
    options.on_stderr = [&](std::string_view piece) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (returned) late = true;
        ++pieces;
        streamed += piece;
        inside.fetch_sub(1);
    };
    const auto outcome = process::run({utf8_from_path(fake()), "-i", file}, options);
    returned = true;
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    const auto& finished = std::get<process::Finished>(outcome);
    EXPECT_EQ(finished.exit_status, 2);
    EXPECT_TRUE(finished.err.empty());
    EXPECT_FALSE(overlapped);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(late);
    EXPECT_GT(pieces, 10u);
    EXPECT_NE(streamed.find("] t: 2.99998 "), std::string::npos);
    EXPECT_NE(streamed.find("] Summary:\n"), std::string::npos);

    // A callback that throws stops the child and the exception comes back.
    options.on_stderr = [](std::string_view) { throw std::runtime_error("enough"); };
    const std::string endless = input("endless.wav", "frames 100000\nframe_pause 100\n");
    EXPECT_THROW(process::run({utf8_from_path(fake()), "-i", endless}, options),
                 std::runtime_error);
}

// Every callback of a run comes on the thread that called run(), whichever
// thread that is, and the pieces joined are the stream as the child wrote
// it, also when a slow callback lets the readers run far ahead of it.
TEST_F(ChildTest, EveryCallbackComesOnTheCallingThreadAndInOrder) {
    // About 2 MB of meter lines: more than the readers may hold in hand.
    const std::string file = input("ordered.wav", "frames 12000\n");
    const std::vector<std::string> argv = {utf8_from_path(fake()), "-i", file};
    const auto whole = process::run(argv);
    ASSERT_TRUE(std::holds_alternative<process::Finished>(whole));
    const std::string expected = std::get<process::Finished>(whole).err;
    ASSERT_GT(expected.size(), size_t{1} << 20);

    std::thread::id caller;
    std::vector<std::thread::id> seen;
    std::string streamed;
    process::Outcome outcome;
    std::vector<std::thread::id> progress_seen;
    quellaro::MeasurementResult measured;
    fake_beside_program();
    std::thread worker([&] {
        caller = std::this_thread::get_id();
        process::RunOptions options;
        options.on_stderr = [&](std::string_view piece) {
            seen.push_back(std::this_thread::get_id());
            if (seen.size() % 64 == 0) Sleep(20);
            streamed += piece;
        };
        outcome = process::run(argv, options);
        quellaro::MeasureOptions measure;
        measure.on_progress = [&](double) { progress_seen.push_back(std::this_thread::get_id()); };
        measured = quellaro::analyze_audio(input("progress.wav", "frames 3000\n"), measure);
    });
    worker.join();
    ASSERT_TRUE(std::holds_alternative<process::Finished>(outcome));
    EXPECT_TRUE(std::get<process::Finished>(outcome).err.empty());
    EXPECT_GT(seen.size(), 8u);
    for (const std::thread::id& id : seen) ASSERT_EQ(id, caller);
    // Compared whole but reported by size: a difference would print megabytes.
    EXPECT_TRUE(streamed == expected)
        << streamed.size() << " bytes streamed, " << expected.size() << " written";

    ASSERT_FALSE(measured.failure.has_value()) << measured.failure->text;
    EXPECT_FALSE(progress_seen.empty());
    for (const std::thread::id& id : progress_seen) ASSERT_EQ(id, caller);
}

TEST_F(ChildTest, MeasurementReportsProgressAndReadsTheStreamedSummary) {
    fake_beside_program();
    const std::string file = input("long.wav", "frames 100\nframe_pause 10\n");
    std::vector<double> seen;
    quellaro::MeasureOptions options;
    options.on_progress = [&](double f) { seen.push_back(f); };
    const auto result = quellaro::analyze_audio(file, options);
    ASSERT_FALSE(result.failure.has_value()) << result.failure->text;
    EXPECT_EQ(result.values.integrated_lufs, -23.0);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), 1.0);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

TEST_F(ChildTest, TheCopyBesideTheProgramWinsOverPath) {
    fake_beside_program();
    fake_on_path();
    const std::string file = input("beside.wav");
    EXPECT_EQ(quellaro::get_ffmpeg_path(), utf8_from_path(program_dir() / "ffmpeg.exe"));
    const auto result = quellaro::analyze_audio(file);
    ASSERT_FALSE(result.failure.has_value()) << result.failure->text;
    EXPECT_EQ(result.values.integrated_lufs, -23.0);
    const auto runs = read_argv_log(log());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][0], utf8_from_path(program_dir() / "ffmpeg.exe"));
}

TEST_F(ChildTest, WithoutACopyBesideTheProgramPathIsSearched) {
    fake_on_path();
    const std::string file = input("on path 日本.wav");
    EXPECT_EQ(quellaro::get_ffmpeg_path(), "ffmpeg");
    const auto result = quellaro::analyze_audio(file);
    ASSERT_FALSE(result.failure.has_value()) << result.failure->text;
    const auto runs = read_argv_log(log());
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 24u);
    EXPECT_EQ(runs[0][0], "ffmpeg");
    EXPECT_EQ(runs[0][2], file);
}

// Runs the test body in `dir` as the current directory and goes back after.
class InDirectory {
  public:
    explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

  private:
    fs::path old_;
};

TEST_F(ChildTest, AnFfmpegInTheCurrentDirectoryIsNeverRun) {
    // A planted file that cannot run: had the search chosen it, the result
    // would be the system's start failure, not the fake's summary.
    const fs::path planted = dir_ / path_from_utf8("downloads ü");
    fs::create_directories(planted / "sub");
    write_bytes(planted / "ffmpeg.exe", "planted\r\n");
    write_bytes(planted / "sub" / "ffmpeg.exe", "planted\r\n");
    const std::string file = input("planted.wav");
    InDirectory cwd(planted);
    // PATH entries that would lead back into the current directory count for
    // nothing either.
    for (const std::string& path : {utf8_from_path(empty_), std::string(".;sub;.\\sub;;")}) {
        set_env("PATH", path);
        EXPECT_EQ(quellaro::analyze_audio(file).failure.value_or(quellaro::Failure{}).text,
                  std::string(quellaro::TEXT_FFMPEG_NOT_FOUND))
            << path;
    }
    const fs::path bin = fake_on_path();
    set_env("PATH", ".;" + utf8_from_path(bin));
    const auto result = quellaro::analyze_audio(file);
    ASSERT_FALSE(result.failure.has_value()) << result.failure->text;
    EXPECT_EQ(result.values.integrated_lufs, -23.0);
    EXPECT_EQ(read_argv_log(log()).size(), 1u);
}

TEST_F(ChildTest, PathIsSearchedInOrderForFilesOnly) {
    const fs::path a = dir_ / "a", b = dir_ / path_from_utf8("b with blanks 日本"), c = dir_ / "c";
    fs::create_directories(a / "ffmpeg.exe");  // a folder of that name is passed over
    fs::create_directories(b);
    fs::create_directories(c);
    write_bytes(b / "ffmpeg.exe", "x");
    write_bytes(c / "ffmpeg.exe", "x");
    write_bytes(c / "tool.com", "x");
    const std::wstring wa = a.wstring(), wb = b.wstring(), wc = c.wstring();
    const std::wstring slash_b = std::wstring(wb).replace(wb.find_last_of(L'\\'), 1, L"/");
    struct Case {
        std::wstring name, path_list;
        std::optional<std::wstring> found;
    };
    const Case cases[] = {
        {L"ffmpeg", wa + L";" + wb + L";" + wc, wb + L"\\ffmpeg.exe"},
        {L"ffmpeg", wc + L";" + wb, wc + L"\\ffmpeg.exe"},
        {L"ffmpeg", L";;\"" + wb + L"\";", wb + L"\\ffmpeg.exe"},
        {L"ffmpeg", wb + L"\\", wb + L"\\ffmpeg.exe"},
        {L"ffmpeg", slash_b, slash_b + L"\\ffmpeg.exe"},
        {L"ffmpeg.exe", wc, wc + L"\\ffmpeg.exe"},
        {L"tool.com", wb + L";" + wc, wc + L"\\tool.com"},
        {L"tool", wc, std::nullopt},  // only ".exe" is supplied
        {L"ffmpeg", wa, std::nullopt},
        {L"ffmpeg", L"", std::nullopt},
    };
    for (const Case& one : cases) {
        EXPECT_EQ(process::find_program_on_path(one.name, one.path_list), one.found)
            << utf8_from_path(fs::path(one.path_list));
    }
}

TEST_F(ChildTest, NoFfmpegAnywhereGivesTheNotFoundText) {
    const auto result = quellaro::analyze_audio(input("x.wav"));
    EXPECT_EQ(result.failure.value_or(quellaro::Failure{}).text,
              std::string(quellaro::TEXT_FFMPEG_NOT_FOUND));
}

// The system's own words for an error code, as FormatMessage gives them,
// with the program's name where the system leaves its placeholder.
std::string system_words(DWORD code, const std::string& program) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    std::string words = utf8_from_path(fs::path(text));
    if (const size_t at = words.find("%1"); at != std::string::npos) words.replace(at, 2, program);
    return words;
}

// A missing program is not found by path and by name, and any failed start
// keeps the system's code; its text, made only when asked for, is the
// system's own words for that code.
TEST_F(ChildTest, AFailedStartKeepsTheSystemsCodeAndWords) {
    write_bytes(dir_ / "no program.exe", "this is text, not a program\r\n");
    struct Case {
        std::string program;
        DWORD code;
        bool not_found;
    };
    const Case cases[] = {
        {"ffmpeg", ERROR_FILE_NOT_FOUND, true},
        {utf8_from_path(dir_ / "ffmpeg.exe"), ERROR_FILE_NOT_FOUND, true},
        {utf8_from_path(dir_ / "nowhere" / "ffmpeg.exe"), ERROR_PATH_NOT_FOUND, true},
        {utf8_from_path(dir_ / "no program.exe"), ERROR_BAD_EXE_FORMAT, false},
    };
    for (const Case& one : cases) {
        const auto outcome = process::run({one.program, "-i", "x.wav"});
        ASSERT_TRUE(std::holds_alternative<process::Failed>(outcome)) << one.program;
        const auto& failed = std::get<process::Failed>(outcome);
        EXPECT_EQ(failed.error, std::error_code(static_cast<int>(one.code), std::system_category()))
            << one.program;
        EXPECT_EQ(failed.not_found, one.not_found) << one.program;
        EXPECT_EQ(failed.message(), system_words(one.code, one.program)) << one.program;
    }
}

TEST_F(ChildTest, AFileThatIsNoProgramGivesTheSystemsMessage) {
    write_bytes(program_dir() / "ffmpeg.exe", "this is text, not a program\r\n");
    const auto result = quellaro::analyze_audio(input("x.wav"));
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_NE(result.failure->text, std::string(quellaro::TEXT_FFMPEG_NOT_FOUND));
    EXPECT_FALSE(result.failure->text.empty());

    const auto outcome = process::run({utf8_from_path(program_dir() / "ffmpeg.exe")});
    ASSERT_TRUE(std::holds_alternative<process::Failed>(outcome));
    EXPECT_FALSE(std::get<process::Failed>(outcome).not_found);
    EXPECT_EQ(std::get<process::Failed>(outcome).message(), result.failure->text);
}

TEST_F(ChildTest, InvalidUtf8AroundTheValuesIsReplacedAndTheValuesRead) {
    fake_beside_program();
    const std::string file =
        input("bad bytes.wav",
              "exit 0\nmeter 10\n---\nnoise \xFF\xC0\n[Parsed_ebur128_0 @ 0x1] "
              "Summary:\n\xE6\x97\n    I:   -18.5 LUFS\xFE\n"
              "\xF0\x9F    LRA:  4.0 LU\n    Peak:\xC3 -1.5 dBFS\n");
    const auto result = quellaro::analyze_audio(file);
    ASSERT_FALSE(result.failure.has_value()) << result.failure->text;
    EXPECT_EQ(result.values.integrated_lufs, -18.5);
    EXPECT_EQ(result.values.lra, 4.0);
    // U+FFFD is no white space, so the broken peak line does not fit.
    EXPECT_EQ(result.values.true_peak, std::nullopt);
}

TEST_F(ChildTest, StatusDecidesBetweenErrorAndTooShort) {
    fake_beside_program();
    EXPECT_EQ(quellaro::analyze_audio(input("e.wav", "exit 1\n---\nboom\n"))
                  .failure.value_or(quellaro::Failure{})
                  .text,
              std::string(quellaro::TEXT_FFMPEG_ERROR));
    EXPECT_EQ(quellaro::analyze_audio(input("s.wav", "exit 0\n---\nno summary\n"))
                  .failure.value_or(quellaro::Failure{})
                  .text,
              std::string(quellaro::TEXT_TOO_SHORT));
}

TEST_F(ChildTest, AMissingInputStartsNoChild) {
    fake_beside_program();
    const std::string missing = utf8_from_path(dir_ / path_from_utf8("nicht da ü.wav"));
    EXPECT_EQ(quellaro::analyze_audio(missing).failure.value_or(quellaro::Failure{}).text,
              std::string(quellaro::TEXT_FILE_NOT_FOUND) + missing);
    EXPECT_EQ(
        quellaro::analyze_audio(utf8_from_path(dir_)).failure.value_or(quellaro::Failure{}).text,
        std::string(quellaro::TEXT_FILE_NOT_FOUND) + utf8_from_path(dir_));
    EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
