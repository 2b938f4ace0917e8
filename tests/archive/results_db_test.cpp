// The results database called directly: what it keeps, and what it refuses
// (another version's or program's database, a damaged file, a lock held too
// long, a full disk) without writing over what it refuses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "engine/results_db.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::read_bytes;
using testing::TempDir;

StoredFile sample(const std::string& path, int tracks) {
    StoredFile file;
    file.path = path;
    file.settings = settings_key(MeasureOptions{});
    file.size = 12345;
    file.mtime_ns = 1700000000123456789LL;
    for (int t = 1; t <= tracks; ++t) {
        ResultRecord r("name \xff " + std::to_string(t), path, -23.04, -0.0,
                       std::numeric_limits<double>::infinity(), std::nullopt);
        r.max_momentary = -18.25;
        r.max_short_term = std::nullopt;
        r.length_seconds = 3600.5;
        r.track = tracks > 1 ? t : 0;
        r.track_label = tracks > 1 ? std::to_string(t) + "/3 5.1 eng" : "";
        r.dual_mono = t == 2;
        file.records.push_back(r);
    }
    return file;
}

void expect_same(const StoredFile& a, const StoredFile& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.settings, b.settings);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.mtime_ns, b.mtime_ns);
    EXPECT_EQ(a.failure, b.failure);
    ASSERT_EQ(a.records.size(), b.records.size());
    for (size_t i = 0; i < a.records.size(); ++i) {
        const ResultRecord& x = a.records[i];
        const ResultRecord& y = b.records[i];
        EXPECT_EQ(x.filename, y.filename);
        EXPECT_EQ(x.filepath, y.filepath);
        EXPECT_EQ(x.values, y.values);
        EXPECT_EQ(std::signbit(x.values.true_peak.value_or(1)),
                  std::signbit(y.values.true_peak.value_or(1)));
        EXPECT_EQ(x.error, y.error);
        EXPECT_EQ(x.max_momentary, y.max_momentary);
        EXPECT_EQ(x.max_short_term, y.max_short_term);
        EXPECT_EQ(x.length_seconds, y.length_seconds);
        EXPECT_EQ(x.track, y.track);
        EXPECT_EQ(x.track_label, y.track_label);
        EXPECT_EQ(x.dual_mono, y.dual_mono);
    }
}

// Every field of every track comes back as stored, across a reopening, and
// a second store replaces the first.
TEST(ResultsDb, KeepsEveryFieldOfEveryTrack) {
    TempDir dir;
    const std::string path = dir.file("r.db");
    const StoredFile three = sample("/a/\xfe\n b.mkv", 3);
    StoredFile failed = sample("/a/c.wav", 1);
    failed.records[0] = ResultRecord("c.wav", "/a/c.wav", std::nullopt, std::nullopt, std::nullopt,
                                     std::string("ffmpeg error"));
    failed.failure = FailureKind::FfmpegError;
    {
        ResultsDb db(path, ResultsDb::Mode::read_write);
        db.store(sample("/a/\xfe\n b.mkv", 1));
        db.store(three);
        db.store(failed);
    }
    ResultsDb db(path, ResultsDb::Mode::read_only);
    const std::optional<StoredFile> back = db.load(three.path, three.settings);
    ASSERT_TRUE(back);
    expect_same(*back, three);
    const std::optional<StoredFile> back_failed = db.load(failed.path, failed.settings);
    ASSERT_TRUE(back_failed);
    expect_same(*back_failed, failed);
    // Other settings are other results.
    EXPECT_FALSE(db.find(three.path, "ebur128 peak=true dual_mono=true"));
    EXPECT_FALSE(db.find("/a/b.mkv", three.settings));
    size_t n = 0;
    db.for_each([&](StoredFile&&) { ++n; });
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(db.settings_keys(), std::vector<std::string>{three.settings});
}

// Run on a database file, outside the class: what another program or version
// would leave.
void with_sqlite(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

std::string refusal(const std::string& path, ResultsDb::Mode mode = ResultsDb::Mode::read_write) {
    try {
        ResultsDb db(path, mode, 200);
        db.store(sample("/x.wav", 1));
    } catch (const ResultsDbError& e) {
        return e.what();
    }
    return "";
}

// Whatever it refuses, it names and leaves byte for byte as it was.
TEST(ResultsDb, RefusesWhatItCannotReadAndLeavesItAlone) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"text.db",
         [&](const std::string& p) {
             dir.write("text.db", "File Name,File Path\r\n");
             (void)p;
         },
         "is no SQLite database"},
        {"other.db",
         [&](const std::string& p) {
             with_sqlite(p, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
         },
         "of another program"},
        {"newer.db",
         [&](const std::string& p) {
             { ResultsDb db(p, ResultsDb::Mode::read_write); }
             with_sqlite(p, "PRAGMA user_version = 2;");
         },
         "written by a newer quellaro-scan (schema version 2"},
        {"damaged.db",
         [&](const std::string& p) {
             {
                 ResultsDb db(p, ResultsDb::Mode::read_write);
                 for (int i = 0; i < 200; ++i)
                     db.store(sample("/f" + std::to_string(i) + ".wav", 2));
             }
             with_sqlite(p, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
             // Garbage over the middle of the file: pages of the tables.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096 * 3);
             const std::string junk(4096 * 2, '\x5a');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         "is damaged"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        c.make(path);
        const std::string before = read_bytes(path);
        const std::string why = refusal(path);
        EXPECT_NE(why.find(path), std::string::npos) << c.name << ": " << why;
        EXPECT_NE(why.find(c.words), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(read_bytes(path), before) << c.name;
    }
}

// Another program holding the write lock longer than the wait: a clear
// error that says so, and the results of before still there afterwards.
TEST(ResultsDb, ALockHeldTooLongIsABusyError) {
    TempDir dir;
    const std::string path = dir.file("r.db");
    { ResultsDb(path, ResultsDb::Mode::read_write).store(sample("/kept.wav", 1)); }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    bool busy = false;
    std::string why;
    try {
        ResultsDb db(path, ResultsDb::Mode::read_write, 300);
        db.store(sample("/new.wav", 1));
    } catch (const ResultsDbError& e) {
        busy = e.busy();
        why = e.what();
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(busy) << why;
    EXPECT_NE(why.find("in use by another program"), std::string::npos) << why;
    ResultsDb db(path, ResultsDb::Mode::read_write);
    EXPECT_TRUE(db.find("/kept.wav", settings_key(MeasureOptions{})));
}

// A disk that fills up: an error naming the database, and every result
// committed before it readable afterwards.
TEST(ResultsDb, AFullDiskKeepsWhatWasStored) {
    testing::SmallDisk disk(1024 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("r.db");
    size_t stored = 0;
    std::string why;
    try {
        ResultsDb db(path, ResultsDb::Mode::read_write);
        for (;; ++stored) {
            StoredFile file = sample("/f" + std::to_string(stored) + std::string(500, 'x'), 3);
            db.store(file);
        }
    } catch (const ResultsDbError& e) {
        why = e.what();
    }
    EXPECT_NE(why.find("disk is full"), std::string::npos) << why;
    EXPECT_NE(why.find(path), std::string::npos) << why;
    ASSERT_GT(stored, 10u);
    ResultsDb db(path, ResultsDb::Mode::read_only);
    size_t back = 0;
    db.for_each([&](StoredFile&&) { ++back; });
    EXPECT_EQ(back, stored);
}

}  // namespace
}  // namespace quellaro
