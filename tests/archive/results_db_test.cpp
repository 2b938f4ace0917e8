// The results database called directly: what it keeps, and what it refuses
// (another version's or program's database, a damaged file, a lock held too
// long, a full disk) without writing over what it refuses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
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
        r.codec = t == 1 ? "flac" : "";
        r.sample_rate = t == 1 ? 96000 : 0;
        r.channel_layout = t == 1 ? "5.1(side)" : "";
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
        EXPECT_EQ(x.codec, y.codec);
        EXPECT_EQ(x.sample_rate, y.sample_rate);
        EXPECT_EQ(x.channel_layout, y.channel_layout);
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

// A correction comes back whole, a second one of the file replaces it, and
// measuring the file again forgets it: its gains came from the old values.
TEST(ResultsDb, KeepsACorrectionUntilItsFileIsMeasuredAgain) {
    TempDir dir;
    const std::string path = dir.file("r.db");
    const StoredFile file = sample("/a/\xfe b.mkv", 2);
    StoredCorrection corrected;
    corrected.request = "EBU R 128\ngain\nfailing\n/out \xfe";
    corrected.state = CorrectionState::corrected;
    corrected.copy_size = 4096;
    corrected.copy_mtime_ns = 1700000000987654321LL;
    CorrectionRecord gained;
    gained.gain_db = -0.0;
    gained.after = {-23.0, -1.5, 4.25};
    gained.verdict = "Pass";
    gained.copy = "/out \xfe/b.mkv";
    CorrectionRecord kept;
    kept.note = "already passing";
    kept.copy = gained.copy;
    corrected.tracks = {gained, kept};
    StoredCorrection refused;
    refused.request = corrected.request;
    refused.state = CorrectionState::not_corrected;
    CorrectionRecord why;
    why.note = "not corrected: no encoder for truespeech";
    refused.tracks = {why, why};
    {
        ResultsDb db(path, ResultsDb::Mode::read_write);
        EXPECT_FALSE(db.correction(file.path, file.settings));
        EXPECT_FALSE(db.store_correction(file.path, file.settings, corrected));
        EXPECT_FALSE(db.correction(file.path, file.settings));
        db.store(file);
        EXPECT_TRUE(db.store_correction(file.path, file.settings, corrected));
    }
    {
        ResultsDb db(path, ResultsDb::Mode::read_only);
        EXPECT_EQ(db.correction(file.path, file.settings), corrected);
        EXPECT_TRUE(std::signbit(*db.correction(file.path, file.settings)->tracks[0].gain_db));
        EXPECT_FALSE(db.correction(file.path, "other settings"));
    }
    ResultsDb db(path, ResultsDb::Mode::read_write);
    db.store_correction(file.path, file.settings, refused);
    EXPECT_EQ(db.correction(file.path, file.settings), refused);
    db.store(file);
    EXPECT_FALSE(db.correction(file.path, file.settings));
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
             with_sqlite(p, "PRAGMA user_version = 5;");
         },
         "written by a newer quellaro-scan (schema version 5"},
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

// The first schema's tables, as a quellaro-scan of schema version 1 made
// them.
constexpr const char* VERSION_1 =
    "CREATE TABLE files(id INTEGER PRIMARY KEY, path BLOB NOT NULL, settings TEXT NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, failure INTEGER,"
    " stored_at INTEGER NOT NULL, UNIQUE(path, settings));"
    "CREATE TABLE records(file INTEGER NOT NULL REFERENCES files(id), seq INTEGER NOT NULL,"
    " filename BLOB NOT NULL, filepath BLOB NOT NULL, lufs, true_peak, lra, error BLOB,"
    " max_momentary, max_short_term, length_seconds, track INTEGER NOT NULL,"
    " track_label BLOB NOT NULL, dual_mono INTEGER NOT NULL, PRIMARY KEY(file, seq))"
    " WITHOUT ROWID;"
    "INSERT INTO files VALUES(1, CAST('/old.wav' AS BLOB), 'ebur128 peak=true', 5, 7, NULL, 1);"
    "INSERT INTO records VALUES(1, 0, CAST('old.wav' AS BLOB), CAST('/old.wav' AS BLOB), -23.5,"
    " -1.5, 4.0, NULL, -20.0, -21.0, 12.5, 0, CAST('' AS BLOB), 0);"
    "PRAGMA user_version = 1;";

// A long history: its bins merged several times, every kind of level.
std::shared_ptr<const LoudnessHistory> long_history() {
    auto history = std::make_shared<LoudnessHistory>();
    for (int i = 0; i < 3000; ++i)
        history->add_frame(i * 0.1, -30.0 + (i % 17), i < 30 ? std::nan("") : -25.0 + (i % 5) * 0.1,
                           i % 3 == 0 ? -0.04 : -6.0);
    history->read_summary("LRA low: -27.5 LUFS\n LRA high: -21.0 LUFS");
    return history;
}

void expect_same_history(const LoudnessHistory& a, const LoudnessHistory& b) {
    ASSERT_EQ(a.bin_count(), b.bin_count());
    EXPECT_EQ(a.bin_seconds(), b.bin_seconds());
    EXPECT_EQ(a.duration(), b.duration());
    EXPECT_EQ(a.frames(), b.frames());
    EXPECT_EQ(a.max_momentary(), b.max_momentary());
    EXPECT_EQ(a.max_short_term(), b.max_short_term());
    EXPECT_EQ(a.lra_low(), b.lra_low());
    EXPECT_EQ(a.lra_high(), b.lra_high());
    for (size_t i = 0; i < a.bin_count(); ++i) {
        const LoudnessBin x = a.bin(i), y = b.bin(i);
        EXPECT_EQ(x.start, y.start);
        EXPECT_EQ(x.end, y.end);
        EXPECT_EQ(x.short_term_low, y.short_term_low);
        EXPECT_EQ(x.short_term_high, y.short_term_high);
        EXPECT_EQ(x.momentary_high, y.momentary_high);
        EXPECT_EQ(x.true_peak_high, y.true_peak_high);
        EXPECT_EQ(std::signbit(x.true_peak_high.value_or(1)),
                  std::signbit(y.true_peak_high.value_or(1)));
    }
}

// A database of schema version 1 is read as it is, untouched; opened to
// write, it is upgraded in place with its results kept. The histories
// (--curves) and content hashes of version 2 and the format of version 3
// come back as stored.
TEST(ResultsDb, UpgradesVersion1AndKeepsHistoriesAndHashes) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    with_sqlite(path, VERSION_1);
    with_sqlite(path,
                ("PRAGMA application_id = " + std::to_string(ResultsDb::APPLICATION_ID)).c_str());
    const std::string settings = "ebur128 peak=true";
    const std::string before = read_bytes(path);
    {
        ResultsDb db(path, ResultsDb::Mode::read_only);
        const std::optional<StoredFile> old = db.load("/old.wav", settings);
        ASSERT_TRUE(old);
        ASSERT_EQ(old->records.size(), 1u);
        EXPECT_EQ(old->records[0].values.integrated_lufs, -23.5);
        EXPECT_FALSE(old->content_hash);
        EXPECT_FALSE(old->histories_kept);
        EXPECT_TRUE(db.histories("/old.wav", settings).empty());
    }
    EXPECT_EQ(read_bytes(path), before);

    StoredFile file = sample("/new.mkv", 3);
    file.records[1].error = "Too short";
    file.records[1].values = {};
    file.content_hash = "00112233445566778899aabbccddeeff";
    file.histories_kept = true;
    file.histories = {long_history(), nullptr, std::make_shared<LoudnessHistory>()};
    {
        ResultsDb db(path, ResultsDb::Mode::read_write);
        const std::optional<StoredFile> old = db.load("/old.wav", settings);
        ASSERT_TRUE(old);
        EXPECT_EQ(old->records[0].length_seconds, 12.5);
        db.store(file);
        StoredCorrection passing;
        passing.request = "r";
        passing.state = CorrectionState::already_passing;
        passing.tracks.resize(3);
        db.store_correction(file.path, file.settings, passing);
        EXPECT_EQ(db.correction(file.path, file.settings), passing);
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), ResultsDb::SCHEMA_VERSION);
    sqlite3_finalize(version);
    sqlite3_close(raw);

    ResultsDb db(path, ResultsDb::Mode::read_only);
    const std::optional<StoredFile> back = db.find(file.path, file.settings);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content_hash, file.content_hash);
    EXPECT_TRUE(back->histories_kept);
    const auto histories = db.histories(file.path, file.settings);
    ASSERT_EQ(histories.size(), 3u);
    ASSERT_TRUE(histories[0]);
    EXPECT_GT(histories[0]->bin_count(), 500u);
    expect_same_history(*histories[0], *file.histories[0]);
    EXPECT_FALSE(histories[1]);
    ASSERT_TRUE(histories[2]);
    EXPECT_EQ(histories[2]->bin_count(), 0u);
    // The format of version 3 too; the old result has none.
    const std::optional<StoredFile> stored = db.load(file.path, file.settings);
    ASSERT_TRUE(stored);
    expect_same(*stored, file);
    const std::optional<StoredFile> old = db.load("/old.wav", settings);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->records[0].codec, "");
    EXPECT_EQ(old->records[0].sample_rate, 0);
}

// The hash of a file's bytes: XXH3's 128 bits, the same as the reference
// tool prints for them; the file's bytes alone decide it.
TEST(ResultsDb, ContentHashIsXxh3Of128Bits) {
    TempDir dir;
    // xxhsum -H2 of the empty input and of "abc".
    EXPECT_EQ(content_hash(dir.write("empty", "")), "99aa06d3014798d86001c324468d497f");
    EXPECT_EQ(content_hash(dir.write("abc", "abc")), "06b05ab6733a618578af5f94892f3950");
    const std::string big(std::size_t{5} << 20, 'q');
    EXPECT_EQ(content_hash(dir.write("big", big)), content_hash(dir.write("big2", big)));
    std::string other = big;
    other[std::size_t{3} << 20] = 'r';
    EXPECT_NE(content_hash(dir.write("other", other)), content_hash(dir.file("big")));
    std::string why;
    EXPECT_FALSE(content_hash(dir.file("missing"), &why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace quellaro
