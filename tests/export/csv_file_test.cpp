// Writing the export file: replacing (whole or not at all, through links,
// never over an input), failing before and after creation, and a
// decimal-comma locale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <locale>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/file_identity.hpp"
#include "engine/csv.hpp"
#include "engine/csv_output.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::SmallDisk;
using testing::spawn;
using testing::TempDir;
using testing::UnprivilegedWhileInScope;
using testing::wait_for_exit;

std::string reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::vector<ResultRecord> sample_records() {
    return {
        {"Bach, Air.flac", "/m/Bach, Air.flac", -16.04, -0.96, 7.25, std::nullopt},
        {"short.wav", "/m/short.wav", std::nullopt, std::nullopt, std::nullopt, "Too short"},
        {"\xE6\x97\xA5\xE6\x9C\xAC.mp3", "/m/\xE6\x97\xA5\xE6\x9C\xAC.mp3", -23.0, -0.0,
         std::nullopt, std::nullopt},
    };
}

// Many records, so the text is larger than any stdio buffer.
std::vector<ResultRecord> many_records() {
    std::vector<ResultRecord> records;
    for (int i = 0; i < 2000; ++i)
        records.push_back({"track " + std::to_string(i) + ".wav",
                           "/music/album/track " + std::to_string(i) + ".wav", -23.0 + i / 100.0,
                           -1.0, 5.0, std::nullopt});
    return records;
}

// Sets a resource limit for its lifetime.
class Limit {
  public:
    Limit(int resource, rlim_t soft) : resource_(resource) {
        getrlimit(resource_, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = setrlimit(resource_, &lowered) == 0;
    }
    ~Limit() { setrlimit(resource_, &saved_); }
    bool ok() const { return ok_; }

  private:
    int resource_;
    rlimit saved_{};
    bool ok_ = false;
};

TEST(CsvFile, HoldsExactlyTheTextAndReplacesALongerFile) {
    TempDir dir;
    std::string path = dir.write("out.csv", std::string(100000, 'x'));
    ASSERT_EQ(write_csv(path, sample_records(), WriteMode::never_wait), std::nullopt);
    EXPECT_EQ(read_bytes(path), csv_text(sample_records()));
    // Large enough to pass through the buffer in several writes.
    ASSERT_EQ(write_csv(path, many_records(), WriteMode::never_wait), std::nullopt);
    EXPECT_EQ(read_bytes(path), csv_text(many_records()));
}

TEST(CsvFile, NamesInAnyScriptWork) {
    TempDir dir;
    std::string path = dir.file(
        "\xE7\xB5\x90\xE6\x9E\x9C \xD9\x86\xD8\xAA\xD9\x8A\xD8\xAC\xD8\xA9 "
        "\xF0\x9F\x8E\xB5, \"x\".csv");
    ASSERT_EQ(write_csv(path, sample_records(), WriteMode::never_wait), std::nullopt);
    EXPECT_EQ(read_bytes(path), csv_text(sample_records()));
}

// A path that cannot be created gives the platform's reason, creates nothing
// and leaves whatever was there as it was.
struct CreateFailure {
    const char* what;
    std::function<std::string(const TempDir&)> prepare;  // returns the path
    int error;
    bool needs_non_root;
};

void PrintTo(const CreateFailure& c, std::ostream* out) {
    *out << c.what;
}

class CsvCreateFailure : public ::testing::TestWithParam<CreateFailure> {};

std::string snapshot(const fs::path& root) {
    std::ostringstream out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        out << it->path().string() << (it->is_directory() ? "/" : "") << '\n';
        if (it->is_regular_file()) out << read_bytes(it->path().string()) << '\n';
    }
    return out.str();
}

TEST_P(CsvCreateFailure, ReportsAndLeavesTheFolderAsItWas) {
    const CreateFailure& c = GetParam();
    TempDir dir;
    dir.write("keep.txt", "old content\n");
    std::string path = c.prepare(dir);
    std::string before = snapshot(dir.path());
    for (WriteMode mode : {WriteMode::never_wait, WriteMode::wait}) {
        std::optional<std::string> failure, opening;
        {
            std::optional<UnprivilegedWhileInScope> unprivileged;
            if (c.needs_non_root) {
                unprivileged.emplace();
                if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind this user";
            }
            failure = write_csv(path, sample_records(), mode);
            // Found as early as the output is opened, before any record exists.
            opening = CsvOutput(path, mode).failure();
        }
        ASSERT_TRUE(failure.has_value()) << c.what;
        EXPECT_EQ(*failure, reason(c.error)) << c.what;
        EXPECT_EQ(opening, failure) << c.what;
        EXPECT_EQ(snapshot(dir.path()), before) << c.what;
    }
}

const CreateFailure CREATE_FAILURES[] = {
    {"missing folder", [](const TempDir& d) { return d.file("missing/out.csv"); }, ENOENT, false},
    {"path is a folder",
     [](const TempDir& d) {
         fs::create_directory(d.path() / "taken.csv");
         d.write("taken.csv/inside.txt", "inside\n");
         return d.file("taken.csv");
     },
     EISDIR, false},
    {"a file where a folder should be",
     [](const TempDir& d) { return d.write("plain", "plain\n") + "/out.csv"; }, ENOTDIR, false},
    {"empty path", [](const TempDir&) { return std::string(); }, ENOENT, false},
    {"name too long", [](const TempDir& d) { return d.file(std::string(300, 'n') + ".csv"); },
     ENAMETOOLONG, false},
    {"existing file without write permission",
     [](const TempDir& d) {
         std::string p = d.write("locked.csv", "previous export\r\n");
         fs::permissions(p, fs::perms::owner_read);
         return p;
     },
     EACCES, true},
    {"folder without write permission",
     [](const TempDir& d) {
         fs::create_directory(d.path() / "ro");
         d.write("ro/old.csv", "previous export\r\n");
         fs::permissions(d.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
         return d.file("ro/new.csv");
     },
     EACCES, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, CsvCreateFailure, ::testing::ValuesIn(CREATE_FAILURES),
                         [](const auto& param_info) {
                             return "case" + std::to_string(param_info.index);
                         });

TEST(CsvFile, AnExistingFileKeepsItsContentWhenNoFileCanBeOpened) {
    // No free descriptor stops even root from opening, so the existing file
    // must come through untouched.
    TempDir dir;
    std::string path = dir.write("previous.csv", "previous export\r\n");
    std::optional<std::string> failure;
    {
        int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest_free, 0);
        ::close(lowest_free);
        Limit no_more_files(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
        ASSERT_TRUE(no_more_files.ok());
        failure = write_csv(path, sample_records(), WriteMode::never_wait);
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, reason(EMFILE));
    EXPECT_EQ(read_bytes(path), "previous export\r\n");
}

TEST(CsvFile, FullDiskIsAFailureNotASuccess) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing on this system";
    // Small enough to sit in the stdio buffer: only flushing finds the full
    // disk. Large: the writes themselves fail.
    for (const auto& records : {sample_records(), many_records()}) {
        std::optional<std::string> failure = write_csv("/dev/full", records, WriteMode::never_wait);
        ASSERT_TRUE(failure.has_value()) << records.size() << " records";
        EXPECT_EQ(*failure, reason(ENOSPC));
    }
}

// More records than a pipe can be made to hold without privileges (1 MiB).
std::vector<ResultRecord> huge_records() {
    std::vector<ResultRecord> records;
    for (int i = 0; i < 20000; ++i)
        records.push_back({"track " + std::to_string(i) + ".wav",
                           "/music/a long folder name/track " + std::to_string(i) + ".wav", -23.0,
                           -1.0, 5.0, std::nullopt});
    return records;
}

// What a FIFO's reader has been given so far, without waiting.
std::string drain(int reader) {
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    return got;
}

const std::string NO_READER = "no program is reading the FIFO";

// The window's export: a target that is no regular file never makes it wait.
// A reader that reads nothing still gets the whole text when the pipe can
// be made to hold it; when it cannot, the reader gets nothing at all rather
// than a file cut short.
TEST(CsvFile, TheWindowNeverWaitsAndNeverLeavesACutFile) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reads it: opening it would wait forever.
    EXPECT_EQ(write_csv(fifo, sample_records(), WriteMode::never_wait), NO_READER);

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const auto& records : {sample_records(), many_records()}) {
        const std::string text = csv_text(records);
        EXPECT_EQ(write_csv(fifo, records, WriteMode::never_wait), std::nullopt);
        const std::string got = drain(reader);
        EXPECT_EQ(got.size(), text.size());
        EXPECT_TRUE(got == text);
    }
    const std::string huge = csv_text(huge_records());
    ASSERT_GT(huge.size(), size_t{1} << 20);
    EXPECT_EQ(write_csv(fifo, huge_records(), WriteMode::never_wait),
              "the pipe cannot hold the whole file (" + std::to_string(huge.size()) +
                  " bytes) at once; nothing was written");
    EXPECT_EQ(drain(reader), "");
    ::close(reader);
}

// quellaro-scan's output: a FIFO is opened before anything is measured, and
// the writing then waits for a reader that takes its time.
TEST(CsvFile, ACommandLineWriterWaitsForItsReader) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(CsvOutput(fifo, WriteMode::wait).failure(), NO_READER);

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    CsvOutput output(fifo, WriteMode::wait);
    ASSERT_EQ(output.failure(), std::nullopt);
    std::string got;
    std::thread slow_reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
        got = drain(reader);
    });
    EXPECT_EQ(output.write(huge_records()), std::nullopt);
    slow_reader.join();
    ::close(reader);
    EXPECT_TRUE(got == csv_text(huge_records()));
}

// Opening the output early changes nothing on disk: an existing file keeps
// its content and a new name is not left behind; the write then replaces.
TEST(CsvFile, OpeningTheOutputEarlyLeavesFilesAlone) {
    TempDir dir;
    const std::string existing = dir.write("old.csv", "an earlier export\r\n");
    const std::string fresh = dir.file("new.csv");
    CsvOutput old_output(existing, WriteMode::wait), new_output(fresh, WriteMode::wait);
    EXPECT_EQ(old_output.failure(), std::nullopt);
    EXPECT_EQ(new_output.failure(), std::nullopt);
    EXPECT_EQ(read_bytes(existing), "an earlier export\r\n");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(old_output.write(sample_records()), std::nullopt);
    EXPECT_EQ(new_output.write(sample_records()), std::nullopt);
    EXPECT_EQ(read_bytes(existing), csv_text(sample_records()));
    EXPECT_EQ(read_bytes(fresh), csv_text(sample_records()));
}

// The names in a folder, sorted: a temporary file left behind shows here.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A write that fails part way leaves the old file as it was (content and
// mode), or no file where there was none, and no temporary file either.
// `failing_write` writes many records to a path and fails with `error`.
void expect_failed_writes_change_nothing(
    const fs::path& folder, int error,
    const std::function<std::optional<std::string>(const std::string&)>& failing_write) {
    const std::string old_text = "previous export\r\n";
    const std::string old_file = (folder / "old.csv").string();
    std::ofstream(old_file, std::ios::binary) << old_text;
    fs::permissions(old_file, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> before = names_in(folder);
    for (const char* name : {"old.csv", "new.csv"}) {
        SCOPED_TRACE(name);
        const std::string path = (folder / name).string();
        const std::optional<std::string> failure = failing_write(path);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, reason(error));
        EXPECT_EQ(names_in(folder), before);
    }
    EXPECT_EQ(read_bytes(old_file), old_text);
    EXPECT_EQ(fs::status(old_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CsvFile, AWriteThatFailsPartWayKeepsTheOldFile) {
    // A file size limit makes the writes fail part way, for root too.
    TempDir dir;
    const rlim_t cap = 10000;
    ASSERT_GT(csv_text(many_records()).size(), cap);
    expect_failed_writes_change_nothing(dir.path(), EFBIG, [cap](const std::string& path) {
        struct sigaction ignore {
        }, saved{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &saved);
        Limit small_files(RLIMIT_FSIZE, cap);
        EXPECT_TRUE(small_files.ok());
        std::optional<std::string> failure = write_csv(path, many_records(), WriteMode::never_wait);
        sigaction(SIGXFSZ, &saved, nullptr);
        return failure;
    });
}

TEST(CsvFile, ADiskThatFillsUpKeepsTheOldFile) {
    // Room for the old file and a part of the new text, not all of it.
    SmallDisk disk(32 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    ASSERT_GT(csv_text(many_records()).size(), 32u * 1024);
    for (WriteMode mode : {WriteMode::never_wait, WriteMode::wait}) {
        expect_failed_writes_change_nothing(disk.path(), ENOSPC, [mode](const std::string& path) {
            return write_csv(path, many_records(), mode);
        });
    }
}

// A symbolic link is written through to its target, which is replaced and
// keeps its mode (a private file stays private); the links stay links, and
// a dangling one gets its target made.
TEST(CsvFile, ALinkIsWrittenThroughAndTheTargetKeepsItsMode) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    const std::string target = dir.write("real/results.csv", "previous export\r\n");
    const fs::perms private_mode = fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(target, private_mode);
    fs::create_symlink("real/results.csv", dir.path() / "relative.csv");
    fs::create_symlink(dir.path() / "relative.csv", dir.path() / "chain.csv");
    fs::create_symlink("real/made.csv", dir.path() / "dangling.csv");
    struct Case {
        const char* link;
        std::string target;
        std::vector<ResultRecord> records;
    };
    const Case cases[] = {
        {"relative.csv", target, sample_records()},
        {"chain.csv", target, many_records()},
        {"dangling.csv", dir.file("real/made.csv"), sample_records()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = dir.file(c.link);
        EXPECT_EQ(write_csv(link, c.records, WriteMode::wait), std::nullopt);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(read_bytes(c.target), csv_text(c.records));
    }
    EXPECT_EQ(fs::status(target).permissions(), private_mode);
    EXPECT_EQ(names_in(dir.path() / "real"), (std::vector<std::string>{"made.csv", "results.csv"}));
}

// A file the user may write, in a folder where they may not make a file:
// no temporary file can go beside it, so it is written in place.
TEST(CsvFile, AWritableFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
    TempDir dir;
    fs::create_directory(dir.path() / "shared");
    const std::string path = dir.write("shared/results.csv", "previous export\r\n");
    const fs::perms read_enter = fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
    fs::permissions(dir.path(), read_enter, fs::perm_options::add);
    fs::permissions(dir.path() / "shared", read_enter);
    std::optional<std::string> failure;
    {
        UnprivilegedWhileInScope unprivileged;
        if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind this user";
        failure = write_csv(path, many_records(), WriteMode::never_wait);
    }
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(read_bytes(path), csv_text(many_records()));
    EXPECT_EQ(names_in(dir.path() / "shared"), std::vector<std::string>{"results.csv"});
}

// The name is looked at again just before the CSV takes it: a link to an
// input that appeared there after opening (ln -sf while measuring) is
// refused, and the input and the folder stay as they were.
TEST(CsvFile, ALinkToAnInputSwappedInAfterOpeningIsRefused) {
    TempDir dir;
    const std::string audio = "RIFF, someone's recording";
    fs::create_directory(dir.path() / "in");
    const std::string input = dir.write("in/short.wav", audio);
    const std::optional<FileIdentity> identity = file_identity(input);
    ASSERT_TRUE(identity);
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "over an old CSV" : "a new name");
        const std::string out = dir.file("out.csv");
        fs::remove(out);
        if (existed) dir.write("out.csv", "yesterday\r\n");
        CsvOutput output(out, WriteMode::wait, {{input, *identity}});
        ASSERT_EQ(output.failure(), std::nullopt);
        fs::remove(out);
        fs::create_symlink("in/short.wav", out);
        EXPECT_EQ(output.write(sample_records()),
                  "the CSV would overwrite an input file: " + input);
        EXPECT_TRUE(output.refused_input());
        EXPECT_EQ(read_bytes(input), audio);
        EXPECT_TRUE(fs::is_symlink(out));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in", "out.csv"}));
    }
    // Named as an input from the start: refused at once, nothing made.
    CsvOutput direct(dir.file("out.csv"), WriteMode::wait, {{input, *identity}});
    EXPECT_TRUE(direct.refused_input());
    EXPECT_EQ(direct.failure(), "the CSV would overwrite an input file: " + input);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in", "out.csv"}));
}

// What another writer must keep off: the file the CSV replaces, and the
// temporary file that becomes the CSV.
TEST(CsvFile, TheIdentitiesNameTheFinalCsv) {
    TempDir dir;
    const std::string out = dir.write("out.csv", "yesterday\r\n");
    CsvOutput output(out, WriteMode::wait);
    const std::vector<FileIdentity> before = output.identities();
    const std::optional<FileIdentity> old_file = file_identity(out);
    ASSERT_TRUE(old_file);
    EXPECT_NE(std::find(before.begin(), before.end(), *old_file), before.end());
    ASSERT_EQ(output.write(sample_records()), std::nullopt);
    const std::optional<FileIdentity> written = file_identity(out);
    ASSERT_TRUE(written);
    EXPECT_NE(std::find(before.begin(), before.end(), *written), before.end());
    // Nothing to protect where the output is a device.
    EXPECT_TRUE(CsvOutput("/dev/null", WriteMode::wait).identities().empty());
}

// Runs a program with an argument vector; returns its exit status or -1.
int run(const std::vector<std::string>& args) {
    return wait_for_exit(spawn(args, {.out = "/dev/null", .err = "/dev/null"}));
}

// Switches the C and C++ locales to German (decimal comma) for its lifetime.
// Where the system has not generated that locale, builds it into a private
// folder from the locale sources and points LOCPATH there.
class GermanLocale {
  public:
    GermanLocale() {
        if (!std::setlocale(LC_ALL, NAME)) {
            run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir_.file(NAME)});
            setenv("LOCPATH", dir_.path().c_str(), 1);
            if (!std::setlocale(LC_ALL, NAME)) return;
        }
        try {
            std::locale::global(std::locale(NAME));
        } catch (const std::runtime_error&) {
            std::setlocale(LC_ALL, "C");
            return;
        }
        active_ = true;
    }
    ~GermanLocale() {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
    }
    bool active() const { return active_; }
    static constexpr const char* NAME = "de_DE.UTF-8";

  private:
    TempDir dir_;
    bool active_ = false;
};

TEST(CsvFile, ADecimalCommaLocaleStillGivesFullStops) {
    GermanLocale german;
    if (!german.active())
        GTEST_SKIP() << "de_DE.UTF-8 is neither installed nor buildable with localedef "
                        "(Debian package 'locales')";
    // The locale really is in force, for C and C++ formatting alike.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", -23.5);
    ASSERT_STREQ(probe, "-23,5");
    std::ostringstream cpp;
    cpp.imbue(std::locale());
    cpp << 1234.5;
    ASSERT_EQ(cpp.str(), "1.234,5");

    std::vector<ResultRecord> records = {
        {"a.wav", "/m/a.wav", -23.45, -1.05, 1234.5, std::nullopt},
        {"b.wav", "/m/b.wav", -0.0, std::nullopt, 5.0, std::nullopt},
    };
    const std::string expected =
        "\xEF\xBB\xBF"
        "File Name,File Path,LUFS,TP,LRA,Error\r\n"
        "a.wav,/m/a.wav,-23.4,-1.1,1234.5,\r\n"
        "b.wav,/m/b.wav,-0.0,,5.0,\r\n";
    EXPECT_EQ(csv_text(records), expected);
    TempDir dir;
    std::string path = dir.file("out.csv");
    ASSERT_EQ(write_csv(path, records, WriteMode::never_wait), std::nullopt);
    EXPECT_EQ(read_bytes(path), expected);

    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(default_export_name(t), "audio_analysis_20260105_070809.csv");
}

}  // namespace
}  // namespace quellaro
