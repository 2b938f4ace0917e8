// quellaro-scan over an archive as a user runs it: the results database and
// resuming (ffmpeg's starts counted with the fake), a kill -9 in the middle,
// lists, folder trees, shares and their merge; the real ffmpeg for a round
// trip of real figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/archive_intake.hpp"
#include "test_support.hpp"

namespace quellaro::testing {
namespace {

namespace fs = std::filesystem;

// The scanner run to its end, its output and error kept in files of `dir`
// (which a scanner that runs as another user may write).
ProgramRun run_in(const TempDir& dir, const std::vector<std::string>& argv) {
    return run_program(argv, {.out = dir.file("scan.out"), .err = dir.file("scan.err")});
}

std::string csv_of(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string text =
        "\xEF\xBB\xBF"
        "File Name,File Path,LUFS,TP,LRA,Error\r\n";
    for (const auto& [path, rest] : rows)
        text += fs::path(path).filename().string() + "," + path + "," + rest + "\r\n";
    return text;
}

const std::string MEASURED = "-23.0,-23.0,0.0,";

// How many times the fake ran on each input, by the argument after "-i".
size_t starts_of(const FakeFfmpegOnPath& fake, const std::string& input) {
    size_t n = 0;
    for (const std::vector<std::string>& run : fake.runs())
        for (size_t i = 0; i + 1 < run.size(); ++i)
            if (run[i] == "-i" && (run[i + 1] == input || run[i + 1] == "./" + input)) ++n;
    return n;
}

// A second run measures nothing it holds; new and changed files, and
// failures that may pass by now (no ffmpeg, a missing file), are measured
// again; a broken file only with --retry-failed. The CSV is always the
// whole run's.
TEST(ArchiveScan, ResumeMeasuresOnlyWhatIsNewChangedOrMayPass) {
    TempDir dir;
    const std::string a = dir.write("a.wav", "a"), b = dir.write("b.wav", "b"),
                      broken = dir.write("c.wav", "c"), late = dir.file("d.wav");
    dir.write("c.wav.fake", "exit 1\n---\nInvalid data\n");
    const std::string list = dir.write("list", a + "\n" + b + "\n" + broken + "\n" + late + "\n");
    const std::string db = dir.file("r.db"), csv = dir.file("out.csv");
    const std::vector<std::string> args{"--db", db, "-o", csv, "--files-from", list, "-j1"};

    // No ffmpeg at all: every file fails in a way that may pass.
    const std::string saved = std::getenv("PATH");
    TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    ProgramRun run = scan(args);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(read_bytes(csv), csv_of({{a, ",,,ffmpeg not found"},
                                       {b, ",,,ffmpeg not found"},
                                       {broken, ",,,ffmpeg not found"},
                                       {late, ",,,File not found"}}));

    FakeFfmpegOnPath fake;
    run = scan(args);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string whole = csv_of(
        {{a, MEASURED}, {b, MEASURED}, {broken, ",,,ffmpeg error"}, {late, ",,,File not found"}});
    EXPECT_EQ(read_bytes(csv), whole);
    EXPECT_EQ(fake.runs().size(), 3u);

    // Nothing new: nothing measured, the same CSV from the database.
    fs::remove(csv);
    run = scan(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(read_bytes(csv), whole);
    EXPECT_EQ(fake.runs().size(), 3u);
    EXPECT_NE(run.err.find("3 of 4 files already in the results database"), std::string::npos)
        << run.err;

    // b changes (same size, another time), d appears: those two.
    dir.write("b.wav", "B");
    const fs::file_time_type then = fs::last_write_time(b);
    fs::last_write_time(b, then + std::chrono::seconds(5));
    dir.write("d.wav", "d");
    run = scan(args);
    EXPECT_EQ(starts_of(fake, b), 2u);
    EXPECT_EQ(starts_of(fake, late), 1u);
    EXPECT_EQ(starts_of(fake, broken), 1u);
    EXPECT_EQ(starts_of(fake, a), 1u);
    EXPECT_EQ(
        read_bytes(csv),
        csv_of({{a, MEASURED}, {b, MEASURED}, {broken, ",,,ffmpeg error"}, {late, MEASURED}}));

    // The broken file again, only when asked; mended meanwhile, it measures.
    fs::remove(dir.file("c.wav.fake"));
    run = scan(args);
    EXPECT_EQ(starts_of(fake, broken), 1u);
    std::vector<std::string> retry = args;
    retry.push_back("--retry-failed");
    run = scan(retry);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(starts_of(fake, broken), 2u);
    EXPECT_EQ(fake.runs().size(), 6u);
    EXPECT_EQ(read_bytes(csv),
              csv_of({{a, MEASURED}, {b, MEASURED}, {broken, MEASURED}, {late, MEASURED}}));
}

// A file that changes while it is measured (here: it goes away) gets no
// values and is not stored, so the next run measures it.
TEST(ArchiveScan, AFileChangedWhileMeasuredIsNotStored) {
    TempDir dir;
    const std::string a = dir.write("a.wav", "a");
    dir.write("a.wav.fake", "remove " + a + "\n");
    FakeFfmpegOnPath fake;
    const std::string db = dir.file("r.db");
    ProgramRun run = scan({"--db", db, a});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, csv_of({{a, ",,,Changed while measured"}}));
    dir.write("a.wav", "a");
    fs::remove(dir.file("a.wav.fake"));
    run = scan({"--db", db, a});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, csv_of({{a, MEASURED}}));
    EXPECT_EQ(starts_of(fake, a), 2u);
}

// A run that measures only some of its files (the rest stored) still shows a
// file that changed meanwhile in its own place, not in the first one's.
TEST(ArchiveScan, AChangedFileKeepsItsPlaceAmongStoredOnes) {
    TempDir dir;
    const std::string a = dir.write("a.wav", "a");
    const std::string b = dir.write("b.wav", "b");
    FakeFfmpegOnPath fake;
    const std::string db = dir.file("r.db");
    ProgramRun run = scan({"--db", db, a});
    ASSERT_EQ(run.status, 0) << run.err;
    dir.write("b.wav.fake", "remove " + b + "\n");
    run = scan({"--db", db, a, b});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, csv_of({{a, MEASURED}, {b, ",,,Changed while measured"}}));
    EXPECT_EQ(starts_of(fake, a), 1u);
}

// Dual mono changes a mono file's figures, so its results are other results:
// asked for, the file is measured again, and each kind is then kept.
TEST(ArchiveScan, DualMonoResultsAreKeptApart) {
    TempDir dir;
    const std::string a = dir.write("a.wav", "a");
    FakeFfmpegOnPath fake;
    const std::string db = dir.file("r.db");
    for (const bool dual : {false, true, false, true}) {
        std::vector<std::string> args{"--db", db, a};
        if (dual) args.insert(args.begin(), "--dual-mono");
        const ProgramRun run = scan(args);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(starts_of(fake, a), 2u);
}

// kill -9 in the middle of a run, then a second run: the CSV of an
// uninterrupted run, and only the files the first did not finish measured.
TEST(ArchiveScan, KilledMidRunThenResumedGivesTheSameCsv) {
    TempDir dir;
    const fs::path folder = dir.path() / "in";
    fs::create_directory(folder);
    std::vector<std::string> files;
    for (char c = 'a'; c <= 'f'; ++c)
        files.push_back(dir.write("in/" + std::string(1, c) + ".wav", std::string(1, c)));
    const std::string pidfile = dir.file("ffmpeg.pid");
    dir.write("in/d.wav.fake", "pidfile " + pidfile + "\nsleep 300000\n");
    FakeFfmpegOnPath fake;
    const std::string db = dir.file("r.db");
    const pid_t pid =
        spawn({QUELLARO_SCAN, "--db", db, "-j1", "-o", dir.file("never.csv"), folder.string()},
              {.in = "/dev/null", .out = dir.file("scan.out"), .err = dir.file("scan.err")});
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_pid(pidfile) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int child = read_pid(pidfile);
    ASSERT_GT(child, 0);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child dies with the program.
    for (int i = 0; i < 500 && process_running(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_running(child));
    EXPECT_FALSE(fs::exists(dir.file("never.csv")));
    EXPECT_EQ(fake.runs().size(), 4u);

    fs::remove(dir.file("in/d.wav.fake"));
    const ProgramRun resumed = scan({"--db", db, "-j1", folder.string()});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(fake.runs().size(), 7u);
    for (const std::string& f : {files[0], files[1], files[2]}) EXPECT_EQ(starts_of(fake, f), 1u);
    for (const std::string& f : {files[3]}) EXPECT_EQ(starts_of(fake, f), 2u);
    for (const std::string& f : {files[4], files[5]}) EXPECT_EQ(starts_of(fake, f), 1u);
    const ProgramRun whole = scan({folder.string()});
    EXPECT_EQ(resumed.out, whole.out);
    EXPECT_EQ(whole.out, csv_of({{files[0], MEASURED},
                                 {files[1], MEASURED},
                                 {files[2], MEASURED},
                                 {files[3], MEASURED},
                                 {files[4], MEASURED},
                                 {files[5], MEASURED}}));
}

// Lists: blank lines passed over, repeats measured once, CRs of a Windows
// list dropped; with -0 any name, line breaks and bytes that are no UTF-8
// included, from standard input. The CSV keeps every name's bytes.
TEST(ArchiveScan, ListsOfAnyNames) {
    TempDir dir;
    const std::string plain = dir.write("plain.wav", "p");
    const std::string odd = dir.write("two\nlines \xff\xfe.wav", "o");
    const std::string missing = dir.file("gone.mp3");
    FakeFfmpegOnPath fake;
    const std::string lines =
        dir.write("lines", "\n" + plain + "\r\n\n" + plain + "\n" + missing + "\n\n");
    ProgramRun run = scan({"--files-from", lines});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, csv_of({{missing, ",,,File not found"}, {plain, MEASURED}}));
    EXPECT_EQ(starts_of(fake, plain), 1u);

    const std::string nul = dir.write("nul", std::string("\0", 1) + odd + std::string("\0", 1) +
                                                 plain + std::string("\0\0", 2) + odd +
                                                 std::string("\0", 1) + dir.file("readme.txt"));
    run = scan({"-0", "--files-from", "-"}, {.in = nul});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "\xEF\xBB\xBF"
              "File Name,File Path,LUFS,TP,LRA,Error\r\n" +
                  std::string("plain.wav,") + plain + "," + MEASURED +
                  "\r\n\"two\nlines \xff\xfe.wav\",\"" + odd + "\"," + MEASURED + "\r\n");
    EXPECT_EQ(starts_of(fake, odd), 1u);
    EXPECT_NE(run.err.find("skipped 1 unsupported"), std::string::npos) << run.err;
    // Without -0 the same list is other names, none of them there.
    run = scan({"--files-from", "-"}, {.in = nul});
    EXPECT_EQ(run.out.find(MEASURED), std::string::npos) << run.out;
    // A list that cannot be read is a usage error.
    run = scan({"--files-from", dir.file("no list")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("cannot read the list"), std::string::npos) << run.err;
}

// --recursive takes every file below a folder, not through a link to a
// folder (a loop); without it, only the files directly inside.
TEST(ArchiveScan, RecursiveFolders) {
    TempDir dir;
    fs::create_directories(dir.path() / "top/one/two");
    const std::string top = dir.write("top/z.wav", "1");
    const std::string deep = dir.write("top/one/two/a.flac", "2");
    const std::string mid = dir.write("top/one/m.mp3", "3");
    fs::create_directory_symlink(dir.path() / "top", dir.path() / "top/one/loop");
    FakeFfmpegOnPath fake;
    ProgramRun run = scan({"--recursive", (dir.path() / "top").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, csv_of({{deep, MEASURED}, {mid, MEASURED}, {top, MEASURED}}));
    run = scan({"--shard", "1/1", (dir.path() / "top").string()});
    EXPECT_EQ(run.out, csv_of({{top, MEASURED}}));
}

std::string table_of(const std::string& db, const char* sql) {
    sqlite3* handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    std::string result;
    sqlite3_exec(
        handle, sql,
        [](void* out, int n, char** values, char**) {
            for (int i = 0; i < n; ++i)
                *static_cast<std::string*>(out) += values[i] ? values[i] : "";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(handle);
    return result;
}

// Shares: every file in exactly one, and their parts (databases and CSV
// files) merged give the single run's CSV byte for byte, same-named files
// in different folders included; duplicates drop out, disagreements and
// other settings are refused, inputs without a result are named.
TEST(ArchiveScan, SharesMergedEqualOneRun) {
    TempDir dir;
    std::string names;
    for (int i = 0; i < 24; ++i) {
        const std::string sub = "f" + std::to_string(i % 3);
        fs::create_directories(dir.path() / "lib" / sub);
        const std::string file =
            dir.write("lib/" + sub + "/take" + std::to_string(i % 8) + ".wav", "x");
        if (i % 5 == 0)
            dir.write("lib/" + sub + "/take" + std::to_string(i % 8) + ".wav.fake", "exit 1\n");
    }
    const std::string list = dir.write("list", (dir.path() / "lib").string() + "\n");
    FakeFfmpegOnPath fake;
    const ProgramRun whole = scan({"-r", "--files-from", list});
    ASSERT_EQ(whole.status, 1) << whole.err;
    std::vector<std::string> parts;
    for (int k = 1; k <= 3; ++k) {
        const std::string db = dir.file("part" + std::to_string(k) + ".db");
        const std::string csv = dir.file("part" + std::to_string(k) + ".csv");
        const ProgramRun share = scan({"-r", "--files-from", list, "--shard",
                                       std::to_string(k) + "/3", "--db", db, "-o", csv});
        EXPECT_NE(share.status, 2) << share.err;
        parts.push_back(k == 2 ? csv : db);
    }
    // Each file measured once over the three shares (plus the whole run).
    EXPECT_EQ(fake.runs().size(), 48u);

    const std::string merged = dir.file("merged.csv");
    std::vector<std::string> merge{"merge", "-o", merged, "--files-from", list, "-r"};
    merge.insert(merge.end(), parts.begin(), parts.end());
    ProgramRun run = scan(merge);
    EXPECT_EQ(run.status, 1) << run.err;  // as the single run ends: some failed
    EXPECT_EQ(read_bytes(merged), whole.out);

    // A part twice, and a database with its own CSV: the same.
    std::vector<std::string> twice = merge;
    twice.push_back(parts[0]);
    twice.push_back(dir.file("part1.csv"));
    run = scan(twice);
    EXPECT_EQ(read_bytes(merged), whole.out) << run.err;

    // A part missing: its files are named, and the rest merged. A share can
    // be empty for some folder names: one of the databases that holds files.
    const size_t dropped = table_of(parts[2], "SELECT count(*) FROM files") != "0" ? 2 : 0;
    std::vector<std::string> short_one = merge;
    short_one.erase(short_one.end() - static_cast<std::ptrdiff_t>(parts.size() - dropped));
    run = scan(short_one);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no result for: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("of the listed files have no result"), std::string::npos) << run.err;

    // A CSV part that disagrees about one file.
    std::string text = read_bytes(dir.file("part2.csv"));
    const size_t at = text.find(MEASURED);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, "-22.0");
    const std::string edited = dir.write("edited.csv", text);
    const std::string clash = dir.file("clash.csv");
    run = scan({"merge", "-o", clash, parts[1], edited});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("the parts disagree about "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(parts[1] + " and " + edited), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(clash));

    // A database of other meter settings.
    fs::copy_file(parts[dropped], dir.file("other.db"));
    table_of(dir.file("other.db"),
             "UPDATE files SET settings = 'ebur128 peak=true dual_mono=true'");
    run = scan({"merge", "-o", clash, parts[0], dir.file("other.db")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("different meter settings"), std::string::npos) << run.err;
}

// What merge joins must have been measured and judged alike: other meter
// settings (a part that cannot tell its own is never taken beside one of
// other than the default settings) and other targets are refused, naming
// both parts; verdict columns stay when every part has them.
TEST(ArchiveScan, MergeJoinsOnlyLikeParts) {
    TempDir dir;
    std::vector<std::string> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
        files.push_back(dir.write(name, "x"));
    FakeFfmpegOnPath fake;
    const auto part = [&](const std::string& name, std::vector<std::string> args, size_t from,
                          size_t to) {
        const std::string path = dir.file(name);
        if (name.ends_with(".db")) {
            args.insert(args.end(), {"--db", path});
        } else {
            args.insert(args.end(), {"-o", path});
        }
        args.insert(args.end(), files.begin() + static_cast<long>(from),
                    files.begin() + static_cast<long>(to));
        const ProgramRun run = scan(args);
        EXPECT_EQ(run.status, 0) << name << run.err;
        return path;
    };
    const std::string dual_db = part("dual.db", {"--dual-mono"}, 0, 2);
    const std::string plain_db = part("plain.db", {}, 2, 4);
    const std::string plain_csv = part("plain.csv", {}, 2, 4);
    const std::string judged1 = part("judged1.csv", {"--target", "ebu-r128"}, 0, 2);
    const std::string judged2 = part("judged2.csv", {"--target", "ebu-r128"}, 2, 4);
    const std::string podcast = part("podcast.csv", {"--target", "podcast"}, 2, 4);
    const std::string custom1 =
        part("custom1.csv", {"--target", "custom:integrated=-18,tolerance=1"}, 0, 2);
    const std::string custom2 =
        part("custom2.csv", {"--target", "custom:integrated=-20,tolerance=1"}, 2, 4);
    std::string text = read_bytes(judged1);
    // A mono track measured with dual mono says so in its row.
    text.replace(text.find(",\r\n", text.find("a.wav")), 3, ",yes\r\n");
    const std::string judged_dual = dir.write("judged-dual.csv", text);

    struct Case {
        const char* what;
        std::vector<std::string> parts;
        int status;
        std::string err_holds;
    };
    const Case cases[] = {
        {"two databases of other settings",
         {dual_db, plain_db},
         2,
         "different meter settings: " + dual_db + " (measured with dual mono) and " + plain_db +
             " (measured without dual mono)"},
        {"a plain CSV beside a dual-mono database",
         {dual_db, plain_csv},
         2,
         "cannot tell whether the parts " + dual_db + " and " + plain_csv +
             " share their meter settings"},
        {"a plain CSV first",
         {plain_csv, dual_db},
         2,
         "cannot tell whether the parts " + plain_csv + " and " + dual_db},
        {"a dual-mono verdict CSV beside a plain database",
         {judged_dual, plain_db},
         2,
         "different meter settings: " + judged_dual + " (measured with dual mono) and " + plain_db},
        {"other targets",
         {judged1, podcast},
         2,
         "judged against different targets: " + judged1 + " (EBU R 128) and " + podcast},
        {"two sets of custom values",
         {custom1, custom2},
         2,
         "judged against different targets: " + custom1 +
             " (Custom (integrated=-18.0,tolerance=1.0,true-peak=-1.0)) and " + custom2},
        {"a plain CSV beside a plain database", {plain_csv, plain_db}, 0, ""},
        // A share that found no file says nothing of its settings.
        {"an empty CSV beside a dual-mono database",
         {dir.write("empty.csv", csv_of({})), dual_db},
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("merged.csv");
        fs::remove(out);
        std::vector<std::string> args{"merge", "-o", out};
        args.insert(args.end(), c.parts.begin(), c.parts.end());
        const ProgramRun run = scan(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << run.err;
        EXPECT_EQ(fs::exists(out), c.status == 0);
    }

    // Verdict parts give the verdict CSV of one run over all the files.
    const ProgramRun whole = scan({"--target", "ebu-r128", files[0], files[1], files[2], files[3]});
    ProgramRun run = scan({"merge", judged2, judged1});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, whole.out);
    EXPECT_NE(run.out.find(",Target,Verdict,"), std::string::npos) << run.out;
    // With a part that has none, the CSV is the plain one, and says so.
    run = scan({"merge", judged1, plain_db});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Target"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("no verdict columns: " + plain_db + " holds none"), std::string::npos)
        << run.err;
}

// A part written or mended by hand: values that are no numbers are refused
// by part and line, LF line ends are taken as CR LF, and failed records
// end the merge with 1 and a word why.
TEST(ArchiveScan, MergeReadsHandEditedParts) {
    TempDir dir;
    const std::string good =
        dir.write("good.csv", csv_of({{"/m/a.wav", MEASURED}, {"/m/b.wav", MEASURED}}));
    struct Case {
        const char* what;
        std::string text;
        int status;
        std::string err_holds;
    };
    std::string lf = csv_of({{"/m/c.wav", MEASURED}});
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    const Case cases[] = {
        {"nan", csv_of({{"/m/c.wav", "nan,-1.0,3.0,"}}), 2, "line 2: 'nan' is no value"},
        {"inf", csv_of({{"/m/c.wav", MEASURED}, {"/m/d.wav", "-23.0,inf,3.0,"}}), 2,
         "line 3: 'inf' is no value"},
        // Lines counted as an editor shows them: a quoted name's line break
        // is one.
        {"-inf after a name with a line break",
         csv_of({}) + "\"c\nd.wav\",\"/m/c\nd.wav\"," + MEASURED + "\r\ne.wav,/m/e.wav,-inf,,,\r\n",
         2, "line 5: '-inf' is no value"},
        {"LF only", lf, 0, ""},
        {"a failed file", csv_of({{"/m/c.wav", ",,,ffmpeg error"}}), 1,
         "1 of 3 files could not be measured (their Error column says why)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string edited = dir.write("edited.csv", c.text);
        const ProgramRun run = scan({"merge", good, edited});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << run.err;
        if (c.status == 2) {
            EXPECT_NE(run.err.find("the part " + edited + " cannot be read"), std::string::npos)
                << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    const ProgramRun run = scan({"merge", good, dir.write("lf.csv", lf)});
    EXPECT_EQ(run.out,
              csv_of({{"/m/a.wav", MEASURED}, {"/m/b.wav", MEASURED}, {"/m/c.wav", MEASURED}}));
}

// A gate never says yes about a file it did not look at: a file named to
// be checked and not measured is status 1, named on standard error. The
// containers ffmpeg reads under their usual names are measured.
TEST(ArchiveScan, CheckNeverPassesAFileItDidNotMeasure) {
    TempDir dir;
    const std::string wav = dir.write("a.wav", "a"), notes = dir.write("notes.txt", "n");
    fs::create_directory(dir.path() / "folder");
    dir.write("folder/cover.jpg", "j");
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string list = dir.write("list", notes + "\n" + fifo + "\n");
    std::string names;
    for (int i = 0; i < 25; ++i) names += dir.write("n" + std::to_string(i) + ".txt", "n") + "\n";
    const std::string many = dir.write("many", names);
    FakeFfmpegOnPath fake;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err_holds;
    };
    const std::string unseen = "not measured (not a supported file): ";
    const Case cases[] = {
        {"a named unsupported file", {"--check", notes}, 1, unseen + notes},
        {"beside a measured one", {"--check", wav, notes}, 1, unseen + notes},
        {"named in a list", {"--check", "--files-from", list}, 1, unseen + fifo},
        // The first twenty named, the rest counted.
        {"many named in a list",
         {"--check", "--files-from", many},
         1,
         "not measured (not a supported file): " + dir.file("n19.txt") +
             "\nquellaro-scan: and 5 more named files not measured\n"},
        {"in a folder, skipped", {"--check", (dir.path() / "folder").string(), wav}, 0, ""},
        {"no gate", {notes}, 0, "No supported files (skipped 1 unsupported file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = scan(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err_holds), std::string::npos) << run.err;
        EXPECT_EQ(run.out.rfind("\xEF\xBB\xBF", 0), 0u) << run.out;
    }
    const ProgramRun listed = scan({"--check", "--files-from", list});
    EXPECT_NE(listed.err.find(unseen + notes), std::string::npos) << listed.err;
}

TEST(ArchiveScan, CommonContainersAreMeasured) {
    TempDir dir;
    const std::string mka = dir.file("take.mka"), mxf = dir.file("master.MXF");
    make_with_ffmpeg({"-f", "lavfi", "-i", "sine=d=1:sample_rate=48000", "-c:a", "pcm_s16le"}, mka);
    make_with_ffmpeg({"-f", "lavfi", "-i", "color=s=64x64:d=1", "-f", "lavfi", "-i",
                      "sine=d=1:sample_rate=48000", "-c:v", "mpeg2video", "-c:a", "pcm_s16le"},
                     mxf);
    const ProgramRun run = scan({"--check", mka, mxf});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("take.mka," + mka + ",-21.8,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("master.MXF," + mxf + ",-21.8,"), std::string::npos) << run.out;
}

// --shard-from-env with a variable missing is refused by name before
// anything is measured.
TEST(ArchiveScan, ShareFromAnIncompleteSlurmEnvironmentIsRefused) {
    TempDir dir;
    const std::string a = dir.write("a.wav", "a");
    FakeFfmpegOnPath fake;
    setenv("SLURM_ARRAY_TASK_ID", "1", 1);
    setenv("SLURM_ARRAY_TASK_COUNT", "4", 1);
    setenv("SLURM_ARRAY_TASK_STEP", "1", 1);
    unsetenv("SLURM_ARRAY_TASK_MIN");
    const ProgramRun run = scan({"--shard-from-env", a});
    setenv("SLURM_ARRAY_TASK_MIN", "1", 1);
    const ProgramRun complete = scan({"--shard-from-env", a});
    for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT",
                             "SLURM_ARRAY_TASK_STEP", "SLURM_ARRAY_TASK_MIN"})
        unsetenv(name);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("quellaro-scan: --shard-from-env: SLURM_ARRAY_TASK_MIN is not set"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(complete.status, 0) << complete.err;
    EXPECT_EQ(fake.runs().size(), share_of(a, 4) == 1 ? 1u : 0u);
}

// A folder that cannot be listed (a real one, as a user whom its
// permissions bind) is a failure in the CSV, not the end of the scan: the
// rest is measured, and its record goes where its name sorts.
TEST(ArchiveScan, AnUnreadableFolderIsRecordedAndTheRestMeasured) {
    TempDir dir;
    fs::create_directories(dir.path() / "top/k-locked");
    fs::create_directories(dir.path() / "top/z");
    const std::string a = dir.file("top/a.wav"), c = dir.file("top/z/m.wav"),
                      hidden = dir.file("top/k-locked/b.wav");
    for (const std::string& file : {a, c, hidden}) make_tone(file, 0.5);
    // Whatever the umask: every user reaches all but the locked folder.
    constexpr fs::perms open_to_all = fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(entry.path(), open_to_all);
    fs::permissions(dir.path(), open_to_all);
    const std::string locked = dir.file("top/k-locked");
    fs::permissions(locked, fs::perms::none);
    struct Unlock {
        std::string path;
        ~Unlock() { fs::permissions(path, fs::perms::owner_all); }
    } unlock{locked};
    // Root reads any folder: the scanner runs as nobody then.
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "running as root without setpriv: no user whom permissions bind";
        as_user = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        UnprivilegedWhileInScope unprivileged;
        if (faccessat(AT_FDCWD, locked.c_str(), R_OK, AT_EACCESS) == 0)
            GTEST_SKIP() << "the folder's permissions do not bind nobody";
        if (faccessat(AT_FDCWD, a.c_str(), R_OK, AT_EACCESS) != 0)
            GTEST_SKIP() << "nobody cannot reach the temporary folder " << dir.path();
    }
    const auto as_user_scan = [&](const std::vector<std::string>& args) {
        std::vector<std::string> words = as_user;
        words.push_back(QUELLARO_SCAN);
        words.insert(words.end(), args.begin(), args.end());
        return run_in(dir, words);
    };
    const std::string top = dir.file("top");
    const std::string list = dir.write("list", top + "\n");
    ProgramRun run = as_user_scan({"-r", "--files-from", list});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("quellaro-scan: Cannot read folder: " + locked), std::string::npos)
        << run.err;
    const auto row_of = [&](const std::string& out, const std::string& path) {
        const size_t at = out.find("," + path + ",");
        return at == std::string::npos ? std::string() : out.substr(at, out.find("\r\n", at) - at);
    };
    EXPECT_NE(row_of(run.out, a), "") << run.out;
    EXPECT_NE(row_of(run.out, c), "") << run.out;
    EXPECT_EQ(row_of(run.out, locked), "," + locked + ",,,,Cannot read folder") << run.out;
    // In its name's place: after a.wav, before m.wav.
    EXPECT_LT(run.out.find(a), run.out.find(locked));
    EXPECT_LT(run.out.find(locked), run.out.find(c));
    EXPECT_EQ(run.out.find(hidden), std::string::npos);
    const std::string first = run.out;

    // Named itself, without --recursive: the same.
    run = as_user_scan({locked, a});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(row_of(run.out, a), "") << run.out;
    EXPECT_EQ(row_of(run.out, locked), "," + locked + ",,,,Cannot read folder") << run.out;

    // Its CSV as a part, merged against the list, keeps the record.
    const std::string part = dir.write("part.csv", first);
    run = as_user_scan({"merge", "-r", "--files-from", list, part});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, first);
}

// Two scanners at once on one database (two shares): each waits for the
// other's commits, both finish, and the database holds every file once.
TEST(ArchiveScan, TwoScannersShareOneDatabase) {
    TempDir dir;
    TempDir runs;
    std::string list;
    for (int i = 0; i < 16; ++i) {
        const std::string file = dir.write("s" + std::to_string(i) + ".wav", "x");
        dir.write("s" + std::to_string(i) + ".wav.fake", "sleep 30\nframes 10\n");
        list += file + "\n";
    }
    const std::string names = dir.write("list", list);
    FakeFfmpegOnPath fake;
    const std::string db = dir.file("r.db");
    TempDir err1, err2;
    const pid_t one =
        spawn({QUELLARO_SCAN, "--db", db, "--files-from", names, "--shard", "1/2", "-j2"},
              {.in = "/dev/null", .out = "/dev/null", .err = err1.file("scan.err")});
    const pid_t two =
        spawn({QUELLARO_SCAN, "--db", db, "--files-from", names, "--shard", "2/2", "-j2"},
              {.in = "/dev/null", .out = "/dev/null", .err = err2.file("scan.err")});
    int status1 = 0, status2 = 0;
    waitpid(one, &status1, 0);
    waitpid(two, &status2, 0);
    EXPECT_EQ(WEXITSTATUS(status1), 0) << read_bytes(err1.file("scan.err"));
    EXPECT_EQ(WEXITSTATUS(status2), 0) << read_bytes(err2.file("scan.err"));
    EXPECT_EQ(table_of(db, "SELECT count(*) FROM files"), "16");
    EXPECT_EQ(fake.runs().size(), 16u);
    const ProgramRun again = scan({"--db", db, "--files-from", names});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fake.runs().size(), 16u);
}

// The database's faults at the program: a damaged file, a lock held by
// another program, a full disk; exit status 2 and a message naming it.
TEST(ArchiveScan, DatabaseFaults) {
    TempDir dir;
    const std::string a = dir.write("a.wav", "a");
    FakeFfmpegOnPath fake;
    const std::string damaged = dir.write(
        "damaged.db", "SQLite format 3" + std::string(1, '\0') + std::string(5000, '\x7f'));
    ProgramRun run = scan({"--db", damaged, a});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(damaged), std::string::npos) << run.err;
    EXPECT_EQ(read_bytes(damaged),
              "SQLite format 3" + std::string(1, '\0') + std::string(5000, '\x7f'));
    EXPECT_TRUE(fake.runs().empty());

    const std::string db = dir.file("r.db");
    ASSERT_EQ(scan({"--db", db, a}).status, 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    run = scan({"--db", db, "--retry-failed", dir.write("b.wav", "b")});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("is in use by another program"), std::string::npos) << run.err;

    SmallDisk disk(160 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += dir.write("n" + std::to_string(i) + std::string(200, 'x') + ".wav", "x") + "\n";
    const std::string list = dir.write("many", many);
    const std::string full = disk.file("r.db");
    run = scan({"--db", full, "--files-from", list});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("the disk is full"), std::string::npos) << run.err;
    const std::string kept = table_of(full, "SELECT count(*) FROM files");
    EXPECT_GT(std::atoi(kept.c_str()), 0) << kept;
}

// The real ffmpeg: real figures through the database and back, the second
// run measuring nothing.
TEST(ArchiveScan, RealFiguresRoundTrip) {
    TempDir dir;
    fs::create_directory(dir.path() / "in");
    make_tone(dir.file("in/loud.wav"), 1.5, 0.5);
    make_tone(dir.file("in/quiet.wav"), 1.0, 0.01);
    const std::string in = (dir.path() / "in").string();
    const std::string db = dir.file("r.db");
    const ProgramRun first = scan({"--db", db, in});
    ASSERT_EQ(first.status, 0) << first.err;
    const ProgramRun plain = scan({in});
    EXPECT_EQ(first.out, plain.out);
    EXPECT_NE(plain.out.find("loud.wav"), std::string::npos) << plain.out;
    const ProgramRun second = scan({"--db", db, in});
    EXPECT_EQ(second.out, plain.out);
    EXPECT_NE(second.err.find("2 of 2 files already in the results database"), std::string::npos)
        << second.err;
    EXPECT_EQ(table_of(db, "SELECT count(*) FROM records WHERE length_seconds > 0.9"), "2");
}

// ---- what a run with a database writes and says ---------------------------

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> files_in(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_bytes(entry.path().string());
    return files;
}

// The scanner as "nobody" under a root test run, so that permissions bind
// it; its output goes to `dir`, which must let it write. Real and effective
// user both: a program of another effective user alone cannot be traced,
// which a sanitizer build's leak check needs at every exit. Nothing when
// this user cannot drop its rights (the caller skips).
std::optional<ProgramRun> scan_unprivileged(const TempDir& dir,
                                            const std::vector<std::string>& args) {
    fs::remove(dir.file("scan.out"));
    fs::remove(dir.file("scan.err"));
    if (geteuid() != 0) return scan(args);
    if (!fs::exists("/usr/bin/setpriv")) return std::nullopt;
    std::vector<std::string> words{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", QUELLARO_SCAN};
    words.insert(words.end(), args.begin(), args.end());
    return run_in(dir, words);
}

// Folders (and the fake's, for its log) that "nobody" may read and write.
void open_to_everyone(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) fs::permissions(folder, fs::perms::all);
}

// The curves of a run that was killed and resumed are the whole run's, the
// files measured before the kill included, byte for byte as one plain run
// writes them; a database that holds results without their histories (a
// run without --curves, or one of schema version 1) has those files
// measured again, and says so.
TEST(ArchiveScan, CurvesOfAKilledAndResumedRunComeFromTheDatabase) {
    TempDir dir;
    const fs::path folder = dir.path() / "in";
    fs::create_directory(folder);
    for (char c = 'a'; c <= 'f'; ++c) dir.write("in/" + std::string(1, c) + ".wav", "x");
    const std::string pidfile = dir.file("ffmpeg.pid");
    dir.write("in/d.wav.fake", "pidfile " + pidfile + "\nsleep 300000\n");
    FakeFfmpegOnPath fake;
    const std::string db = dir.file("r.db");
    const pid_t pid =
        spawn({QUELLARO_SCAN, "--db", db, "-j1", "--curves", dir.file("killed"), folder.string()},
              {.in = "/dev/null", .out = dir.file("scan.out"), .err = dir.file("scan.err")});
    ASSERT_GT(pid, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_pid(pidfile) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(read_pid(pidfile), 0);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove(dir.file("in/d.wav.fake"));
    EXPECT_EQ(fake.runs().size(), 4u);

    const ProgramRun resumed =
        scan({"--db", db, "-j1", "--curves", dir.file("cd"), folder.string()});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(fake.runs().size(), 7u);
    const ProgramRun plain = scan({"-j1", "--curves", dir.file("plain"), folder.string()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::map<std::string, std::string> curves = files_in(dir.file("plain"));
    EXPECT_EQ(curves.size(), 6u);
    EXPECT_EQ(files_in(dir.file("cd")), curves);
    EXPECT_GT(curves.at("a.wav.csv").size(), 100u);

    // Stored without histories, then taken back to schema version 1, as an
    // older quellaro-scan left it: read and upgraded, its results kept.
    const std::string old = dir.file("old.db");
    ASSERT_EQ(scan({"--db", old, folder.string()}).status, 0);
    const size_t before = fake.runs().size();
    table_of(old,
             "ALTER TABLE files DROP COLUMN content_hash; ALTER TABLE files DROP COLUMN histories;"
             "ALTER TABLE records DROP COLUMN history; ALTER TABLE records DROP COLUMN codec;"
             "ALTER TABLE records DROP COLUMN sample_rate;"
             "ALTER TABLE records DROP COLUMN channel_layout; DROP TABLE corrections;"
             "PRAGMA user_version = 1;");
    ASSERT_EQ(table_of(old, "PRAGMA user_version"), "1");
    ProgramRun run = scan({"--db", old, folder.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fake.runs().size(), before);
    EXPECT_EQ(table_of(old, "PRAGMA user_version"), "4");
    run = scan({"--db", old, "--curves", dir.file("cd2"), folder.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fake.runs().size(), before + 6);
    EXPECT_NE(run.err.find("quellaro-scan: 6 files measured again: the results database holds no "
                           "loudness curve for them\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(files_in(dir.file("cd2")), curves);
    run = scan({"--db", old, "--curves", dir.file("cd3"), folder.string()});
    EXPECT_EQ(fake.runs().size(), before + 6);
    EXPECT_EQ(files_in(dir.file("cd3")), curves);
}

// Neither the CSV nor the database lands where it must not: the CSV not on
// the database nor on the files SQLite keeps beside it (their names taken
// whether they exist or not, links followed), the database not on an input
// (an empty one would become a database).
TEST(ArchiveScan, OutputsKeepOffTheDatabaseItsLogAndTheInputs) {
    TempDir dir;
    const std::string input = dir.write("e.wav", "");
    const std::string list = dir.write("list", input + "\n");
    const std::string db = dir.file("r.db");
    fs::create_symlink(db + "-wal", dir.file("to-wal.csv"));
    fs::create_symlink(input, dir.file("to-input.db"));
    FakeFfmpegOnPath fake;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string words;
    };
    const std::string beside =
        "the CSV would overwrite a file the results database keeps beside it: ";
    const std::string over_input = "the results database would overwrite an input file: " + input;
    const Case cases[] = {
        {"-o onto the log", {"--db", db, "-o", db + "-wal", input}, beside + db + "-wal"},
        {"-o onto the shared memory", {"--db", db, "-o", db + "-shm", input}, beside + db + "-shm"},
        {"-o through a link to the log",
         {"--db", db, "-o", dir.file("to-wal.csv"), input},
         beside + dir.file("to-wal.csv")},
        {"-o onto the database not made yet",
         {"--db", db, "-o", db, input},
         "the CSV would overwrite the results database: " + db},
        {"--db onto an input", {"--db", input, input}, over_input},
        {"--db through a link onto an input", {"--db", dir.file("to-input.db"), input}, over_input},
        {"--db onto a listed input", {"--db", input, "--files-from", list}, over_input},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = scan(c.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("quellaro-scan: " + c.words + "\n"), std::string::npos) << run.err;
        EXPECT_TRUE(fake.runs().empty());
        EXPECT_EQ(read_bytes(input), "");
        EXPECT_FALSE(fs::exists(db));
        EXPECT_FALSE(fs::exists(input + "-wal"));
    }
}

// The closing line and the exit status are the whole run's, stored results
// and new ones alike, and say how many came from the database.
TEST(ArchiveScan, ClosingLineAndStatusCountTheWholeRun) {
    TempDir dir;
    FakeFfmpegOnPath fake;
    const std::string pass = dir.write("1pass.wav", "p"), fail = dir.write("2fail.wav", "f"),
                      late = dir.file("3pass.wav"), broken = dir.write("4broken.wav", "b");
    dir.write("1pass.wav.fake", fake_measured("-20.0", "-3.0"));
    dir.write("2fail.wav.fake", fake_measured("-10.0", "-3.0"));
    dir.write("3pass.wav.fake", fake_measured("-20.0", "-3.0"));
    dir.write("4broken.wav.fake", "exit 1\n---\nInvalid data found\n");
    const std::string db = dir.file("r.db"), failed_db = dir.file("failed.db");
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string closing;
    };
    const Step steps[] = {
        {{"--db", db, "--check", pass, fail}, 3, "Completed: 2 files; 1 of 2 pass Default"},
        {{"--db", db, "--check", pass, fail},
         3,
         "Completed: 2 files (2 from the results database); 1 of 2 pass Default"},
        {{"--db", db, "--check", pass, fail, late},
         3,
         "Completed: 3 files (2 from the results database); 2 of 3 pass Default"},
        {{"--db", db, "--target", "default", pass, late},
         0,
         "Completed: 2 files (2 from the results database); 2 of 2 pass Default"},
        {{"--db", failed_db, "--check", broken}, 1, "Completed: 1 file, 1 failed; 0 of 0 pass"},
        {{"--db", failed_db, "--check", broken},
         1,
         "Completed: 1 file (1 from the results database), 1 failed; 0 of 0 pass"},
        {{"--db", failed_db, "--check", broken, dir.file("1pass.wav.fake")},
         1,
         "Completed: 1 file (1 from the results database, skipped 1 unsupported), 1 failed"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.closing);
        if (&step == &steps[2]) dir.write("3pass.wav", "q");
        const ProgramRun run = scan(step.args);
        EXPECT_EQ(run.status, step.status) << run.err;
        EXPECT_NE(run.err.find(step.closing), std::string::npos) << run.err;
    }
    EXPECT_EQ(fake.runs().size(), 4u);
}

// A file this user may not read says so, before ffmpeg starts, and is
// stored as a failure that the next run tries again, as a missing file is.
TEST(ArchiveScan, PermissionDeniedIsSaidAndTriedAgain) {
    TempDir dir;
    FakeFfmpegOnPath fake;
    const std::string open = dir.write("a.wav", "a"), locked = dir.write("b.wav", "b");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
    open_to_everyone({dir.path(), fs::path(fake.argv_log()).parent_path()});
    const std::string db = dir.file("r.db"), csv = dir.file("out.csv");
    const std::vector<std::string> args{"--db", db, "-o", csv, "-j1", open, locked};
    std::optional<ProgramRun> run = scan_unprivileged(dir, args);
    if (!run) GTEST_SKIP() << "this test run cannot act as another user, so no file is unreadable";
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_EQ(read_bytes(csv), csv_of({{open, MEASURED}, {locked, ",,,Permission denied"}}));
    EXPECT_NE(run->err.find("(2/2) b.wav: Permission denied\n"), std::string::npos) << run->err;
    EXPECT_EQ(starts_of(fake, locked), 0u);
    EXPECT_EQ(table_of(db, "SELECT failure FROM files WHERE failure IS NOT NULL"), "8");

    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    run = scan_unprivileged(dir, args);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(read_bytes(csv), csv_of({{open, MEASURED}, {locked, MEASURED}}));
    EXPECT_EQ(starts_of(fake, locked), 1u);
    EXPECT_EQ(starts_of(fake, open), 1u);
}

// A database this user may not write, or one in a folder that takes no new
// file (SQLite's log goes beside it), is named before anything is measured,
// and left as it was.
TEST(ArchiveScan, AnUnwritableDatabaseIsNamedBeforeMeasuring) {
    TempDir dir;
    FakeFfmpegOnPath fake;
    const std::string a = dir.write("a.wav", "a");
    fs::create_directory(dir.path() / "locked");
    const std::string read_only = dir.file("read-only.db"), in_locked = dir.file("locked/r.db");
    ASSERT_EQ(scan({"--db", read_only, a}).status, 0);
    ASSERT_EQ(scan({"--db", in_locked, a}).status, 0);
    const size_t measured = fake.runs().size();
    fs::permissions(read_only,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(in_locked, fs::perms::all);
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                               fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    open_to_everyone({dir.path(), fs::path(fake.argv_log()).parent_path()});
    fs::remove(a);
    const std::string b = dir.write("b.wav", "b");
    for (const std::string& db : {read_only, in_locked}) {
        SCOPED_TRACE(db);
        const std::string before = read_bytes(db);
        std::optional<ProgramRun> run = scan_unprivileged(dir, {"--db", db, b});
        if (!run) GTEST_SKIP() << "this test run cannot act as another user, so all can be written";
        EXPECT_EQ(run->status, 2) << run->err;
        EXPECT_NE(
            run->err.find("quellaro-scan: the results database " + db + " cannot be written: "),
            std::string::npos)
            << run->err;
        EXPECT_EQ(run->err.find("Processing"), std::string::npos) << run->err;
        EXPECT_EQ(read_bytes(db), before);
        EXPECT_EQ(fake.runs().size(), measured);
    }
}

// A file replaced by another of the same size and modification time keeps
// its stored result, unless --verify-content checks its bytes: then it is
// measured again, and so is a result stored without a hash; an unchanged
// file is not.
TEST(ArchiveScan, VerifyContentMeasuresAReplacedFileAgain) {
    TempDir dir;
    FakeFfmpegOnPath fake;
    const std::string a = dir.write("a.wav", "first");
    const std::string db = dir.file("r.db");
    const std::vector<std::string> verify{"--db", db, "--verify-content", a};
    ProgramRun run = scan({"--db", db, a});
    ASSERT_EQ(run.status, 0) << run.err;
    run = scan(verify);
    EXPECT_NE(run.err.find("quellaro-scan: 1 file measured again: stored without a content hash "
                           "to check them by\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(starts_of(fake, a), 2u);
    run = scan(verify);
    EXPECT_EQ(starts_of(fake, a), 2u);
    EXPECT_NE(run.err.find("quellaro-scan: checking the content of 1 stored file\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("1 of 1 file already in the results database"), std::string::npos)
        << run.err;

    const fs::file_time_type then = fs::last_write_time(a);
    dir.write("a.wav", "other");
    fs::last_write_time(a, then);
    run = scan({"--db", db, a});
    EXPECT_EQ(starts_of(fake, a), 2u);
    run = scan(verify);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(starts_of(fake, a), 3u);
    EXPECT_NE(run.err.find("quellaro-scan: 1 file measured again: their content changed since "
                           "they were stored (same size and modification time)\n"),
              std::string::npos)
        << run.err;
    run = scan(verify);
    EXPECT_EQ(starts_of(fake, a), 3u);
}

}  // namespace
}  // namespace quellaro::testing
