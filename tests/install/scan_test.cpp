// quellaro-scan as a user runs it: the real program on audio generated with
// the real ffmpeg, without any X display; the fake ffmpeg where a measurement
// must hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/unicode.hpp"
#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro::testing {
namespace {

using Clock = std::chrono::steady_clock;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The scanner with its standard output and error where the test wants them:
// standard error into a file, standard output to a descriptor (or
// /dev/null when -1). Returns the process id, or -1.
pid_t start_scan(const std::vector<std::string>& args, int out_fd, const std::string& err_file) {
    std::vector<std::string> argv{QUELLARO_SCAN};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, {.out = out_fd >= 0 ? "" : "/dev/null", .err = err_file, .out_fd = out_fd});
}

// The exit status of a child, or -1 when it did not exit by itself in time
// (it is killed then).
int wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything a descriptor gives until its end.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd wait{fd, POLLIN, 0};
            poll(&wait, 1, 1000);
        } else if (!(n < 0 && errno == EINTR)) {
            return text;
        }
    }
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The names in a folder, sorted: a temporary file left behind shows here.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Scan : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The scanner needs no display; none is offered.
        unsetenv("DISPLAY");
        media = new TempDir;
        make_tone(media->file("b tone.wav"), 3, 0.0707);
        std::filesystem::create_directory(media->path() / "album");
        make_tone(media->file("album/A, loud.wav"), 3, 0.5);
        make_tone(media->file("album/quiet.wav"), 3, 0.02);
        media->write("album/cover.jpg", "not a picture");
        std::filesystem::create_directory(media->path() / "album" / "inner");
        make_tone(media->file("album/inner/deeper.wav"), 1, 0.1);
        media->write("broken.mp3", "not audio at all\n");
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }
    static TempDir* media;
};
TempDir* Scan::media = nullptr;

TEST_F(Scan, MeasuresFoldersAndFilesAsTheWindowDoes) {
    // One at a time, so the progress lines come in the table's order.
    const ProgramRun run = scan({"--jobs", "1", media->file("album"), media->file("b tone.wav")});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string album = media->file("album");
    const std::string expected = std::string("\xEF\xBB\xBF") +
                                 "File Name,File Path,LUFS,TP,LRA,Error\r\n"
                                 "\"A, loud.wav\",\"" +
                                 album + "/A, loud.wav\",-6.0,-6.0,";
    ASSERT_EQ(run.out.substr(0, expected.size()), expected) << run.out;
    // Sorted by lower-cased name across folder and files; the subfolder is
    // not entered and the picture is only counted.
    const size_t a = run.out.find("A, loud.wav,"), b = run.out.find("\r\nb tone.wav,"),
                 q = run.out.find("\r\nquiet.wav,");
    EXPECT_LT(b, q);
    EXPECT_NE(q, std::string::npos);
    EXPECT_EQ(a, std::string::npos);  // quoted, so never bare
    EXPECT_EQ(run.out.find("deeper"), std::string::npos);
    EXPECT_EQ(count(run.out, "\r\n"), 4u);
    // Not a terminal: a line per file, between the opening and closing texts.
    EXPECT_EQ(run.err.rfind("Processing 3 files (skipped 1 unsupported file)\n"
                            "(1/3) A, loud.wav: -6.0 LUFS, -6.0 dBTP, ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("\n(2/3) b tone.wav: -23.0 LUFS, -23.0 dBTP, "), std::string::npos);
    EXPECT_NE(run.err.find("\n(3/3) quiet.wav: -34.0 LUFS, -34.0 dBTP, "), std::string::npos);
    const std::string closing = " LU\nCompleted: 3 files (skipped 1 unsupported)\n";
    EXPECT_EQ(run.err.substr(run.err.size() - closing.size()), closing);
    EXPECT_EQ(count(run.err, "\n"), 5u);
}

// Every documented exit status, with what the user reads.
TEST_F(Scan, ExitStatusesAndMessages) {
    TempDir out;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err_holds;
        bool csv_on_stdout;
    };
    const Case cases[] = {
        {"all measured", {media->file("b tone.wav")}, 0, "Completed: 1 file\n", true},
        // One at a time, so the files finish in the order given.
        {"an error row",
         {"--jobs", "1", media->file("broken.mp3"), media->file("b tone.wav")},
         1,
         "(2/2) broken.mp3: ffmpeg error\n",
         true},
        {"no supported file",
         {media->file("album/cover.jpg")},
         0,
         "No supported files (skipped 1 unsupported file)\n",
         true},
        {"unknown option",
         {"--loud", media->file("b tone.wav")},
         2,
         "quellaro-scan: unknown option '--loud'\nUsage: quellaro-scan [-o FILE.csv]",
         false},
        {"no path", {}, 2, "quellaro-scan: no file or folder given\nUsage:", false},
        {"bad --jobs",
         {"--jobs", "many", media->file("b tone.wav")},
         2,
         "--jobs needs a whole number from 1 to 256, not 'many'",
         false},
        {"a path naming nothing",
         {media->file("b tone.wav"), media->file("gone.wav")},
         2,
         "quellaro-scan: no such file or folder: " + media->file("gone.wav"),
         false},
        {"output cannot be written",
         {"-o", out.file("missing/r.csv"), media->file("b tone.wav")},
         2,
         "Export failed: No such file or directory\n",
         false},
        {"curves folder is a file",
         {"--curves", media->file("b tone.wav"), media->file("b tone.wav")},
         2,
         "quellaro-scan: cannot make the folder " + media->file("b tone.wav") + ": ",
         false},
        {"output is a folder",
         {"-o", out.path().string(), media->file("b tone.wav")},
         2,
         "Export failed: Is a directory\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = scan(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << run.err;
        if (c.status == 2) {
            // Found before any measuring starts.
            EXPECT_EQ(run.err.find("Processing"), std::string::npos) << run.err;
        }
        const bool csv = run.out.rfind(
                             "\xEF\xBB\xBF"
                             "File Name,File Path,",
                             0) == 0;
        EXPECT_EQ(csv, c.csv_on_stdout) << run.out;
        if (!c.csv_on_stdout) {
            EXPECT_EQ(run.out, "");
        }
    }
    const ProgramRun help = scan({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(
        help.out.rfind("Usage: quellaro-scan [-o FILE.csv] [--jobs N] [--curves DIR] PATH...\n", 0),
        0u);
    EXPECT_EQ(help.err, "");
    const ProgramRun version = scan({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quellaro-scan ", 0), 0u);
}

// The bins of each measured file, in a CSV named after it; the main CSV is
// the same as without them, and no input is written over.
TEST_F(Scan, CurvesWriteEachMeasuredFilesBinsBesideTheSameCsv) {
    TempDir work;
    namespace fs = std::filesystem;
    fs::copy_file(media->file("b tone.wav"), work.file("b tone.wav"));
    fs::create_directory(work.path() / "sub");
    fs::copy_file(media->file("b tone.wav"), work.file("sub/B TONE.wav"));
    // An input (unsupported, so only counted) where the first curve would go.
    const std::string planted = work.write("b tone.wav.csv", "keep me");
    const std::vector<std::string> inputs = {work.file("b tone.wav"), planted,
                                             work.file("sub/B TONE.wav"), media->file("broken.mp3"),
                                             media->file("album/quiet.wav")};
    const ProgramRun plain = scan(inputs);
    std::vector<std::string> args = {"--curves", work.path().string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ProgramRun with_curves = scan(args);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(with_curves.status, 1) << with_curves.err;
    EXPECT_EQ(with_curves.out, plain.out);
    EXPECT_EQ(read_bytes(planted), "keep me");
    // The two tones share a name but for case: both pass over the planted
    // file's name, each to a suffix of its own.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work.path()))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const bool order_a =
        names == std::vector<std::string>{"B TONE.wav-3.csv", "b tone.wav", "b tone.wav-2.csv",
                                          "b tone.wav.csv", "quiet.wav.csv"};
    const bool order_b =
        names == std::vector<std::string>{"B TONE.wav-2.csv", "b tone.wav", "b tone.wav-3.csv",
                                          "b tone.wav.csv", "quiet.wav.csv"};
    EXPECT_TRUE(order_a || order_b) << ::testing::PrintToString(names);

    // A folder that is missing is made; the bins read the tone's level.
    const std::string deeper = work.file("new/deeper");
    const ProgramRun quiet = scan({"--curves", deeper, media->file("album/quiet.wav")});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    const std::string text = read_bytes(work.file("new/deeper/quiet.wav.csv"));
    const std::string header =
        "start_s,end_s,short_term_low_lufs,short_term_high_lufs,momentary_high_lufs\r\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    EXPECT_EQ(count(text, "\r\n"), 31u);  // 3 s in bins of 0.1 s
    EXPECT_NE(text.find("\r\n0.000,0.100,,,\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n2.900,3.000,-34.0,-34.0,-34.0\r\n"), std::string::npos) << text;
    for (int tenth = 3; tenth < 29; ++tenth) {
        char line[64];
        std::snprintf(line, sizeof line, "\r\n%d.%d00,%d.%d00,,,-34.0\r\n", tenth / 10, tenth % 10,
                      (tenth + 1) / 10, (tenth + 1) % 10);
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(Scan, OutputFileHoldsTheBytesOfStandardOutput) {
    TempDir out;
    const std::vector<std::string> inputs = {media->file("broken.mp3"), media->file("album")};
    const ProgramRun to_stdout = scan(inputs);
    const ProgramRun dash = scan({"-o", "-", inputs[0], inputs[1]});
    out.write("old.csv", "older content that is longer than nothing");
    const ProgramRun to_file =
        scan({"--jobs", "2", "-o", out.file("old.csv"), inputs[0], inputs[1]});
    EXPECT_EQ(to_stdout.status, 1);
    EXPECT_EQ(dash.status, 1);
    EXPECT_EQ(to_file.status, 1);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(dash.out, to_stdout.out);
    EXPECT_EQ(read_bytes(out.file("old.csv")), to_stdout.out);
    EXPECT_NE(
        to_stdout.out.find("\r\nbroken.mp3," + media->file("broken.mp3") + ",,,,ffmpeg error\r\n"),
        std::string::npos)
        << to_stdout.out;
}

// Every label of the error records, and the summary's own word, in the
// names of the folder and of its files: each failure gets its own record,
// never a label that its path merely carries.
TEST_F(Scan, NamesHoldingEveryLabelNeverDecideTheRecord) {
    const std::string labels = "Too short File not found ffmpeg not found ffmpeg error Summary:";
    TempDir dir;
    const std::filesystem::path folder = dir.path() / labels;
    std::filesystem::create_directory(folder);
    auto name = [&](int n) { return std::to_string(n) + " " + labels + ".wav"; };
    auto file = [&](int n) { return (folder / name(n)).string(); };
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    auto row = [&](int n, const std::string& rest) {
        return "\r\n" + name(n) + "," + file(n) + "," + rest + "\r\n";
    };
    // The first run removes the third file, which is then gone at its turn.
    for (int n = 1; n <= 4; ++n) write(file(n), "");
    write(file(1) + ".fake", "remove " + file(3) + "\nexit 1\n---\nInvalid data found\n");
    write(file(2) + ".fake", "exit 0\n");
    {
        FakeFfmpegOnPath fake;
        const ProgramRun run = scan({"--jobs", "1", folder.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(row(1, ",,,ffmpeg error")), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(row(2, ",,,Too short")), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(row(3, ",,,File not found")), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(row(4, "-23.0,-23.0,0.0,")), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("(3/4) " + name(3) + ": File not found\n"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("Completed: 4 files (skipped 2 unsupported), 3 failed\n"),
                  std::string::npos)
            << run.err;
    }
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH cannot hold the colon of "Summary:".
    TempDir bin;
    const std::filesystem::path bin_folder = bin.path() / "Too short ffmpeg error";
    std::filesystem::create_directory(bin_folder);
    setenv("PATH", bin_folder.string().c_str(), 1);
    const ProgramRun without = scan({file(4)});
    // An ffmpeg on PATH that may not be run: the platform's own words.
    write((bin_folder / "ffmpeg").string(), "Too short File not found\n");
    std::filesystem::permissions(bin_folder / "ffmpeg", std::filesystem::perms::owner_read);
    const ProgramRun denied = scan({file(4)});
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_NE(without.out.find(row(4, ",,,ffmpeg not found")), std::string::npos) << without.out;
    EXPECT_NE(denied.out.find(row(4, ",,," + std::string(std::strerror(EACCES)))),
              std::string::npos)
        << denied.out;
}

// A name can hold escape sequences that would retitle the terminal's window
// or recolour it, and bytes that are no UTF-8: standard error shows them
// escaped, in the progress lines and the failures, while the CSV keeps each
// name's bytes as they are.
TEST_F(Scan, ControlCharactersInNamesReachNoTerminal) {
    TempDir dir;
    const std::vector<std::string> names = {
        "\x1b[31mRED\x1b[0m\x1b]0;pwned\a.wav",
        "tab\tand\nline\rbreak.wav",
        "c1 \xc2\x9b"
        "2J \xc2\x85.wav",
        "del\x7f and \x01\x1f.wav",
        "invalid \xff\xfe \x9b[2J.wav",
        "fails \x1b[2J.wav",
    };
    for (const std::string& name : names) dir.write(name, "");
    dir.write("fails \x1b[2J.wav.fake", "exit 1\n");
    FakeFfmpegOnPath fake;
    const ProgramRun run = scan({"--jobs", "1", dir.path().string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count(run.err, "\n"), names.size() + 2) << run.err;
    for (char ch : run.err) {
        const auto b = static_cast<unsigned char>(ch);
        ASSERT_TRUE((b >= 0x20 && b != 0x7f) || b == '\n')
            << "byte " << int(b) << " in " << run.err;
    }
    // Valid UTF-8 throughout (no stray byte), without a C1 control.
    const std::u32string decoded = uni::decode_utf8(run.err);
    EXPECT_EQ(uni::encode_utf8(decoded), run.err);
    for (char32_t c : decoded) EXPECT_FALSE(c >= 0x80 && c <= 0x9f) << int(c);
    EXPECT_NE(run.err.find("fails \u241B[2J.wav: ffmpeg error\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\u241B[31mRED\u241B[0m\u241B]0;pwned\u2407.wav: -23.0 LUFS"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("invalid \\xFF\\xFE \\x9B[2J.wav: "), std::string::npos) << run.err;
    for (const std::string& name : names) {
        EXPECT_NE(run.out.find(name), std::string::npos) << name;
        EXPECT_NE(run.out.find((dir.path() / name).string()), std::string::npos) << name;
    }
}

// A name in a refusal (a missing path, a curves folder that cannot be
// made) is shown escaped too.
TEST_F(Scan, ControlCharactersInRefusalsReachNoTerminal) {
    TempDir dir;
    const std::string name = "\x1b]0;pwned\a\nmissing.wav";
    dir.write("a.wav", "");
    FakeFfmpegOnPath fake;
    const std::vector<std::vector<std::string>> runs = {
        {(dir.path() / name).string()},
        {"--curves", (dir.path() / "a.wav" / name).string(), dir.path().string()},
    };
    for (const std::vector<std::string>& args : runs) {
        const ProgramRun run = scan(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(count(run.err, "\n"), 1u) << run.err;
        EXPECT_NE(run.err.find("\u241B]0;pwned\u2407\u240Amissing.wav"), std::string::npos)
            << run.err;
    }
}

// On a terminal the progress is one line, redrawn in place; only failures
// and the closing text stay.
TEST_F(Scan, OneSelfUpdatingLineOnATerminal) {
    TempDir out;
    int master = -1;
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 24;
    const std::string exe = QUELLARO_SCAN;
    const std::string csv = out.file("r.csv");
    const std::string broken = media->file("broken.mp3"), album = media->file("album");
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // One at a time, so the files finish in the order given.
        const char* argv[] = {exe.c_str(), "--jobs",       "1",           "-o",
                              csv.c_str(), broken.c_str(), album.c_str(), nullptr};
        execv(exe.c_str(), const_cast<char**>(argv));
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has gone
        screen.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(screen.find("\rProcessing (1/3): A, loud.wav"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\rProcessing (3/3): quiet.wav"), std::string::npos) << screen;
    EXPECT_NE(screen.find("(2/3) broken.mp3: ffmpeg error"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("(1/3) A, loud.wav:"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Completed: 3 files (skipped 1 unsupported), 1 failed"),
              std::string::npos);
    // Nothing is wider than the terminal, so no redraw wraps onto a new line.
    size_t column = 0;
    for (char c : screen) {
        column = (c == '\r' || c == '\n') ? 0 : column + 1;
        EXPECT_LT(column, 60u) << screen;
        if (column >= 60) break;
    }
}

// Ctrl-C: ffmpeg, alone in its process group or not, is stopped with the
// scanner, which ends with 130 and writes no CSV.
TEST_F(Scan, InterruptStopsTheMeasurementAndEndsWith130) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        FakeFfmpegOnPath fake;
        TempDir dir;
        const std::string pidfile = dir.file("ffmpeg.pid");
        const std::string media_file = dir.write("slow.wav", "");
        dir.write("slow.wav.fake", "pidfile " + pidfile + "\nsleep 300000\n");
        const std::string csv = dir.file("r.csv");

        const pid_t scanner = spawn({QUELLARO_SCAN, "-o", csv, media_file}, {.err = "/dev/null"});
        ASSERT_GT(scanner, 0);

        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(pidfile) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pid_t child = 0;
        std::ifstream(pidfile) >> child;
        ASSERT_GT(child, 0);
        ASSERT_TRUE(running(child));

        kill(scanner, signal);
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(scanner, &status, WNOHANG)) == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done != scanner) kill(scanner, SIGKILL);
        ASSERT_EQ(done, scanner) << "the scanner kept running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
        const auto child_until = Clock::now() + std::chrono::seconds(30);
        while (running(child) && Clock::now() < child_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(running(child)) << "ffmpeg outlived the scanner";
        if (running(child)) kill(child, SIGKILL);
        EXPECT_FALSE(std::filesystem::exists(csv));
        // Nor the temporary file the CSV would have been written to.
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{"ffmpeg.pid", "slow.wav", "slow.wav.fake"}));
    }
}

// Writing the CSV over a file it measures would lose the audio: the scanner
// refuses before it measures anything, however the output names that file.
TEST(ScanOutput, IsNeverAnInputFile) {
    FakeFfmpegOnPath fake;
    TempDir dir, other;
    const std::string audio = "RIFF, not really audio but someone's recording";
    const std::string a = dir.write("a.wav", audio);
    const std::string b = dir.write("b.wav", audio);
    std::filesystem::create_hard_link(a, other.file("hard link.csv"));
    std::filesystem::create_symlink(a, other.file("symlink.csv"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"the first of the files (-o *.wav)", {"-o", a, a, b}},
        {"a file of a scanned folder", {"-o", b, dir.path().string()}},
        {"another spelling", {"-o", dir.file("./b.wav"), dir.path().string() + "/"}},
        {"a hard link to an input", {"--output=" + other.file("hard link.csv"), a}},
        {"a symbolic link to an input", {"-o", other.file("symlink.csv"), b, a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = scan(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("quellaro-scan: the CSV would overwrite an input file: "),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("Processing"), std::string::npos) << run.err;
        EXPECT_EQ(read_bytes(a), audio);
        EXPECT_EQ(read_bytes(b), audio);
    }
    EXPECT_TRUE(fake.runs().empty());

    // Standard output sent into an input file (appending, so the shell kept
    // the audio) is refused the same way.
    const int appended = open(a.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appended, 0);
    const pid_t pid = start_scan({dir.path().string()}, appended, other.file("err.txt"));
    close(appended);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 2);
    EXPECT_NE(read_bytes(other.file("err.txt")).find("would overwrite an input file: " + a),
              std::string::npos)
        << read_bytes(other.file("err.txt"));
    EXPECT_EQ(read_bytes(a), audio);

    // An output beside the inputs, or a new one inside a scanned folder, is fine.
    EXPECT_EQ(scan({"-o", dir.file("new.csv"), dir.path().string()}).status, 0);
    EXPECT_EQ(read_bytes(a), audio);
}

// The output's name is looked at again when the CSV takes it: a link to an
// input swapped in while the scan measures (ln -sf in/short.wav out.csv) is
// refused, and the input keeps its bytes.
TEST(ScanOutput, ALinkSwappedOntoAnInputWhileMeasuringIsRefused) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "in");
    const std::string audio = "RIFF, not really audio but someone's recording";
    const std::string input = dir.write("in/short.wav", audio);
    const std::string pidfile = dir.file("ffmpeg.pid");
    dir.write("in/short.wav.fake", "pidfile " + pidfile + "\nsleep 300000\n");
    const std::string out = dir.file("out.csv");
    const std::string err = dir.file("err.txt");
    const pid_t scanner = start_scan({"-o", out, input}, -1, err);
    ASSERT_GT(scanner, 0);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (read_pid(pidfile) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t child = read_pid(pidfile);
    ASSERT_GT(child, 0) << read_bytes(err);
    // Measuring now: the name becomes a link to the input, then the
    // measurement ends (the stand-in is stopped) and the scan writes.
    std::filesystem::create_symlink("in/short.wav", out);
    kill(child, SIGKILL);
    EXPECT_EQ(wait_exit(scanner), 2) << read_bytes(err);
    EXPECT_NE(
        read_bytes(err).find("quellaro-scan: the CSV would overwrite an input file: " + input),
        std::string::npos)
        << read_bytes(err);
    EXPECT_EQ(read_bytes(input), audio);
    EXPECT_TRUE(std::filesystem::is_symlink(out));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"err.txt", "ffmpeg.pid", "in", "out.csv"}));
}

// A folder of files with long names: the CSV is well over what a pipe holds
// (64 KiB), which is where a non-blocking write gave up.
class ScanBigOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 150; ++i) {
            const std::string number = std::to_string(1000 + i);
            media.write(number + std::string(240, 'x') + ".wav", "");
        }
        // What the CSV must be, written to a regular file.
        const ProgramRun reference =
            scan({"--jobs", "2", "-o", media.file("reference.csv"), media.path().string()});
        ASSERT_EQ(reference.status, 0) << reference.err;
        expected = read_bytes(media.file("reference.csv"));
        std::filesystem::remove(media.file("reference.csv"));
        ASSERT_GT(expected.size(), 65536u + 8192u);
    }
    FakeFfmpegOnPath fake;
    TempDir media, work;
    std::string expected;
};

// The scanner waits for a reader that takes its time, as any command-line
// program does, whether the output is a pipe (-o /dev/stdout | reader) or a
// FIFO (-o >(gzip ...) is one too).
TEST_F(ScanBigOutput, WaitsForASlowReaderOfAPipeOrFifo) {
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "pipe on standard output");
        int ends[2];
        std::string target = "/dev/stdout";
        int out_fd = -1;
        if (fifo) {
            target = work.file(std::string("out-") + "fifo.csv");
            ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
            ends[0] = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ends[1] = -1;
        } else {
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            out_fd = ends[1];
        }
        ASSERT_GE(ends[0], 0);
        const std::string err = work.file("err.txt");
        const pid_t pid =
            start_scan({"--jobs", "2", "-o", target, media.path().string()}, out_fd, err);
        if (ends[1] >= 0) close(ends[1]);
        ASSERT_GT(pid, 0);
        // Read nothing until the scanner has measured everything and writes.
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (read_bytes(err).find("Completed") == std::string::npos && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string got = read_to_end(ends[0]);
        close(ends[0]);
        EXPECT_EQ(wait_exit(pid), 0) << read_bytes(err);
        EXPECT_EQ(read_bytes(err).find("Export failed"), std::string::npos) << read_bytes(err);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// A disk that fills up while the CSV is written: yesterday's CSV stays as
// it was, not cut short by today's, and no temporary file is left.
TEST_F(ScanBigOutput, ADiskThatFillsUpKeepsYesterdaysCsv) {
    SmallDisk disk(64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    ASSERT_GT(expected.size(), 64u * 1024);
    const std::string yesterday = expected.substr(0, 1000);
    const std::string out = disk.write("out.csv", yesterday);
    const ProgramRun run = scan({"--jobs", "2", "-o", out, media.path().string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("\nExport failed: No space left on device\n"), std::string::npos)
        << run.err;
    EXPECT_TRUE(read_bytes(out) == yesterday);
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"out.csv"});
}

// Nobody reads the FIFO: that is found before an hour of measuring, not after.
TEST_F(ScanBigOutput, AFifoWithoutAReaderFailsBeforeMeasuring) {
    const std::string fifo = work.file("nobody.csv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const size_t runs_before = fake.runs().size();
    const ProgramRun run = scan({"-o", fifo, media.path().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("Export failed: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("Processing"), std::string::npos) << run.err;
    EXPECT_EQ(fake.runs().size(), runs_before);
}

// A low limit on open files must not turn files into "Too many open files"
// records: the scanner measures fewer at once, and says so.
TEST_F(ScanBigOutput, ALowOpenFileLimitLowersTheJobsInsteadOfFailingFiles) {
    struct Case {
        std::string limit;
        bool lowered;
    };
    // ulimit -n sets both limits; a soft limit alone can be raised.
    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    const std::string hard =
        ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);
    for (const Case& c : {Case{"64:64", true}, Case{"64:" + hard, false}}) {
        SCOPED_TRACE(c.limit);
        if (!c.lowered && ours.rlim_max != RLIM_INFINITY && ours.rlim_max < 2048) continue;
        const std::string csv = work.file("limited.csv");
        process::Outcome outcome =
            process::run({"prlimit", std::string("--nofile=") + c.limit, "--", QUELLARO_SCAN,
                          "--jobs", "256", "-o", csv, media.path().string()},
                         {.keep_stdout = true});
        const auto* finished = std::get_if<process::Finished>(&outcome);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->exit_status, 0) << finished->err;
        EXPECT_EQ(finished->err.find("Too many open files"), std::string::npos);
        EXPECT_TRUE(read_bytes(csv) == expected);
        const size_t note = finished->err.find("quellaro-scan: measuring ");
        EXPECT_EQ(note != std::string::npos, c.lowered) << finished->err;
        if (c.lowered) {
            EXPECT_NE(finished->err.find(" files at once, not 150: the limit on open files is 64"),
                      std::string::npos)
                << finished->err;
        }
    }
}

// Entries of a scanned folder that are neither files nor folders are counted
// with the skipped ones; subfolders are still passed over.
TEST(ScanFolder, EntriesThatAreNoFilesAreCountedAsSkipped) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    dir.write("real.wav", "");
    std::filesystem::create_symlink(dir.file("gone.wav"), dir.file("dangling.wav"));
    ASSERT_EQ(mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("sub.wav"));
    const ProgramRun run = scan({dir.path().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Completed: 1 file (skipped 2 unsupported)\n"), std::string::npos)
        << run.err;
}

// An "ffmpeg" that is a wrapper script starting a helper in the background:
// after a normal scan, no helper is left running.
TEST_F(Scan, NothingTheToolStartedOutlivesTheScan) {
    TempDir dir;
    const std::string pids = dir.file("helpers");
    const std::string bin = dir.file("bin");
    std::filesystem::create_directory(bin);
    dir.write("bin/ffmpeg", "#!/bin/sh\nsleep 600 </dev/null >/dev/null 2>&1 &\necho $! >> '" +
                                pids + "'\nexec '" + fake_ffmpeg_binary() + "' \"$@\"\n");
    std::filesystem::permissions(bin + "/ffmpeg", std::filesystem::perms::owner_all);
    std::vector<std::string> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) files.push_back(dir.write(name, ""));

    const std::string saved = std::getenv("PATH");
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    std::vector<std::string> args{"--jobs", "2"};
    args.insert(args.end(), files.begin(), files.end());
    const ProgramRun run = scan(args);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count(run.out, "\r\n"), 4u);

    std::ifstream list(pids);
    std::vector<pid_t> helpers;
    for (pid_t pid = 0; list >> pid;) helpers.push_back(pid);
    // One run per file: a file of one track costs its measuring run alone.
    EXPECT_EQ(helpers.size(), 3u);
    for (pid_t pid : helpers) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (running(pid) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(running(pid)) << "a helper of ffmpeg outlived the scan";
        if (running(pid)) kill(pid, SIGKILL);
    }
}

// ---- --curves and the files around them -----------------------------------

// The fake ffmpeg measures each input; its curve is known by its header.
const std::string CURVE_HEADER =
    "start_s,end_s,short_term_low_lufs,short_term_high_lufs,momentary_high_lufs\r\n";
const std::string AUDIO = "RIFF, a recording that must stay as it is";
const std::string CSV_START =
    "\xEF\xBB\xBF"
    "File Name,File Path,";

bool starts_with(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

class ScanCurves : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(work.path() / "in");
        std::filesystem::create_directory(work.path() / "cd");
        input = work.write("in/x.wav", AUDIO);
    }
    // The scanner with standard output into `out_fd` (-1: /dev/null); its
    // exit status, and standard error into `err`.
    int run(const std::vector<std::string>& args, int out_fd, std::string& err) {
        const std::string err_file = errors.file("err.txt");
        const pid_t pid = start_scan(args, out_fd, err_file);
        if (pid <= 0) return -1;
        const int status = wait_exit(pid);
        err = read_bytes(err_file);
        return status;
    }
    FakeFfmpegOnPath fake;
    TempDir work, errors;
    std::string input;
};

// A curve's name that leads to an input or to where the main CSV goes, by a
// hard link or by standard output sent there, is passed over for the next
// name: the file it leads to keeps what it holds.
TEST_F(ScanCurves, NeverWriteOverAnInputOrTheMainCsv) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        // Prepares the folders; returns the descriptor for standard output
        // (-1 for none) and the arguments before the input folder.
        std::function<std::pair<int, std::vector<std::string>>()> prepare;
        std::string holds;  // what cd/x.wav.csv starts with afterwards
    };
    const std::string cd = work.file("cd");
    const std::string curve_name = work.file("cd/x.wav.csv");
    const Case cases[] = {
        {"a hard link to an input",
         [&] {
             fs::create_hard_link(input, curve_name);
             return std::pair{-1, std::vector<std::string>{"-o", work.file("main.csv")}};
         },
         AUDIO},
        {"a hard link to the main CSV",
         [&] {
             work.write("main.csv", "an older export");
             fs::create_hard_link(work.file("main.csv"), curve_name);
             return std::pair{-1, std::vector<std::string>{"-o", work.file("main.csv")}};
         },
         // The new CSV replaced the old file's name; the old file itself,
         // which the link still names, is no curve's to write over.
         "an older export"},
        {"standard output sent there",
         [&] {
             const int fd =
                 open(curve_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             return std::pair{fd, std::vector<std::string>{}};
         },
         CSV_START},
        {"the main CSV made there",
         [&] {
             return std::pair{-1, std::vector<std::string>{"-o", curve_name}};
         },
         CSV_START},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(cd)) fs::remove(entry.path());
        fs::remove(work.file("main.csv"));
        work.write("in/x.wav", AUDIO);
        auto [out_fd, args] = c.prepare();
        args.insert(args.end(), {"--curves", cd, work.file("in")});
        std::string err;
        const int status = run(args, out_fd, err);
        if (out_fd >= 0) close(out_fd);
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(read_bytes(input), AUDIO);
        const std::string there = read_bytes(curve_name);
        EXPECT_TRUE(starts_with(there, c.holds)) << there;
        EXPECT_TRUE(starts_with(read_bytes(work.file("cd/x.wav-2.csv")), CURVE_HEADER));
    }
}

// Curves in a scanned folder are (unsupported) inputs of the next run: that
// run replaces them, name for name, instead of adding "-2", "-3"... beside
// the stale ones. Two inputs of one name still get a curve each.
TEST_F(ScanCurves, ARerunReplacesItsOwnCurves) {
    namespace fs = std::filesystem;
    fs::create_directory(work.path() / "in" / "other");
    work.write("in/other/x.wav", AUDIO);
    const std::string in = work.file("in");
    // Longer than a fresh curve: a replacement must not keep its tail.
    std::string stale = CURVE_HEADER;
    for (int i = 0; i < 200; ++i) stale += "0.000,0.100,-1.0,-1.0,-1.0\r\n";
    work.write("in/x.wav.csv", stale);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        std::string err;
        EXPECT_EQ(run({"--curves", in, in, work.file("in/other/x.wav")}, -1, err), 0) << err;
        EXPECT_EQ(names_in(in),
                  (std::vector<std::string>{"other", "x.wav", "x.wav-2.csv", "x.wav.csv"}));
        const std::string curve = read_bytes(work.file("in/x.wav.csv"));
        EXPECT_TRUE(starts_with(curve, CURVE_HEADER));
        EXPECT_EQ(curve.find("-1.0"), std::string::npos) << curve;
        EXPECT_EQ(read_bytes(work.file("in/x.wav-2.csv")), curve);
    }
}

// A re-run with the same -o replaces its CSV, and the file replaced is gone
// before the curves are made: a curve that the system gives that file's
// inode number is a new file, not the CSV, and is written.
TEST_F(ScanCurves, ARerunOverItsOwnCsvWritesEveryCurve) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        work.write(std::string("in/") + name, AUDIO);
    const std::string csv = work.file("out.csv");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        std::filesystem::remove_all(work.path() / "cd");
        std::string err;
        EXPECT_EQ(run({"-j1", "-o", csv, "--curves", work.file("cd"), work.file("in")}, -1, err), 0)
            << err;
        EXPECT_EQ(err.find("curve not written"), std::string::npos) << err;
        EXPECT_EQ(names_in(work.path() / "cd"),
                  (std::vector<std::string>{"a.wav.csv", "b.wav.csv", "c.wav.csv", "x.wav.csv"}));
    }
}

// A name too long for a curve's ".csv" is shortened, keeping its start and
// whole characters, and the files after it still get theirs.
TEST_F(ScanCurves, LongNamesGetAShortenedCurve) {
    const auto repeat = [](std::string_view piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::string names[] = {
        std::string(248, 'a') + ".wav",          // 252 bytes
        std::string(247, 'b') + ".wav",          // 251: its curve's name is 255, as it is
        "c" + repeat("\xC3\xA9", 124) + ".wav",  // 253 bytes, 124 "é"
        repeat("\xE8\xAA\x9E", 83) + ".wav",     // 253 bytes, 83 "語"
    };
    std::vector<std::string> files;
    for (const std::string& name : names) files.push_back(work.write("in/" + name, AUDIO));
    files.push_back(work.write("in/zz.wav", AUDIO));
    std::vector<std::string> args = {"--curves", work.file("cd")};
    args.insert(args.end(), files.begin(), files.end());
    std::string err;
    EXPECT_EQ(run(args, -1, err), 0) << err;
    const std::vector<std::string> written = names_in(work.path() / "cd");
    ASSERT_EQ(written.size(), files.size()) << ::testing::PrintToString(written);
    for (const std::string& name : written) {
        SCOPED_TRACE(name);
        EXPECT_LE(name.size(), 255u);
        // Whole characters only: the UTF-8 reads back the same.
        EXPECT_EQ(uni::encode_utf8(uni::decode_utf8(name)), name);
        EXPECT_TRUE(name.size() >= 4 && name.compare(name.size() - 4, 4, ".csv") == 0);
        EXPECT_TRUE(starts_with(read_bytes(work.file("cd/" + name)), CURVE_HEADER));
    }
    EXPECT_NE(std::find(written.begin(), written.end(), "zz.wav.csv"), written.end());
    EXPECT_NE(std::find(written.begin(), written.end(), names[1] + ".csv"), written.end());
}

// A curves folder that takes no file is found before anything is measured;
// an old curve that cannot be replaced fails its own file alone.
TEST_F(ScanCurves, UnwritableFolderFailsAtOnceAndUnwritableCurveAlone) {
    namespace fs = std::filesystem;
    const std::string cd = work.file("cd");
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        work.write(std::string("in/") + name, AUDIO);
    fs::remove(input);
    // The scanner runs as "nobody" under a root test run: the folders must
    // let it in, and the errors' folder take its standard error.
    for (const fs::path& folder : {work.path(), work.path() / "in", errors.path()})
        fs::permissions(folder, fs::perms::all);
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read |
                                fs::perms::others_read | fs::perms::owner_exec |
                                fs::perms::group_exec | fs::perms::others_exec;
    {
        fs::permissions(cd, read_only);
        UnprivilegedWhileInScope unprivileged;
        if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind this user";
        std::string err;
        EXPECT_EQ(run({"--curves", cd, work.file("in")}, -1, err), 2);
        EXPECT_NE(err.find("quellaro-scan: cannot write into the folder " + cd + ": "),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("Processing"), std::string::npos) << err;
    }
    fs::permissions(cd, fs::perms::all);
    const std::string old_curve = work.write("cd/a.wav.csv", CURVE_HEADER);
    fs::permissions(old_curve,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    {
        UnprivilegedWhileInScope unprivileged;
        std::string err;
        EXPECT_EQ(run({"--jobs", "1", "--curves", cd, work.file("in")}, -1, err), 1) << err;
        EXPECT_NE(err.find("Completed: 3 files\n"), std::string::npos) << err;
        EXPECT_NE(
            err.find("quellaro-scan: curve not written: " + old_curve + ": Permission denied\n"),
            std::string::npos)
            << err;
    }
    EXPECT_EQ(read_bytes(old_curve), CURVE_HEADER);
    EXPECT_EQ(names_in(cd), (std::vector<std::string>{"a.wav.csv", "b.wav.csv", "c.wav.csv"}));
    for (const char* name : {"b.wav.csv", "c.wav.csv"})
        EXPECT_GT(read_bytes(work.file(std::string("cd/") + name)).size(), CURVE_HEADER.size());
}

// A symbolic link where a curve goes is not followed, and says so; the file
// it names keeps its bytes.
TEST_F(ScanCurves, ALinkInPlaceOfACurveIsNotFollowed) {
    const std::string victim = work.write("victim.txt", "not a curve");
    std::filesystem::create_symlink(victim, work.file("cd/x.wav.csv"));
    std::string err;
    EXPECT_EQ(run({"--curves", work.file("cd"), input}, -1, err), 1) << err;
    EXPECT_NE(err.find("quellaro-scan: curve not written: " + work.file("cd/x.wav.csv") +
                       ": is a symbolic link, which is not followed\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_bytes(victim), "not a curve");
    EXPECT_TRUE(std::filesystem::is_symlink(work.file("cd/x.wav.csv")));
}

}  // namespace
}  // namespace quellaro::testing
