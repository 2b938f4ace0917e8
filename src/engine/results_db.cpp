#include "engine/results_db.hpp"

#include <sqlite3.h>
// The header alone (nothing to link), so every build takes the same hash.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/paths.hpp"
#include "base/text_join.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace quellaro {

std::string settings_key(const MeasureOptions& options) {
    std::string key = "ebur128 peak=true";
    // Off, the key stays as it was before the option existed, so earlier
    // databases keep their results.
    if (options.dual_mono) key += "\nebur128 dualmono=true";
    return key;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    std::wstring wide;
    try {
        wide = path_from_utf8(path).wstring();
    } catch (...) {
        return std::nullopt;
    }
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    const std::optional<FileIdentity> identity = file_identity(path);
    if (!identity) return std::nullopt;
    FileStamp stamp;
    stamp.size =
        static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
    // FILETIME counts 100 ns from 1601.
    const std::int64_t ticks =
        static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                  data.ftLastWriteTime.dwLowDateTime);
    stamp.mtime_ns = (ticks - 116444736000000000LL) * 100;
    stamp.identity = *identity;
    return stamp;
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp stamp;
    // Plain assignments: these types are std::int64_t's own on some systems.
    stamp.size = st.st_size;
    std::int64_t seconds = st.st_mtim.tv_sec;
    std::int64_t nanoseconds = st.st_mtim.tv_nsec;
    stamp.mtime_ns = seconds * 1000000000LL + nanoseconds;
    stamp.identity = stat_identity(st);
    return stamp;
#endif
}

std::optional<std::string> content_hash(const std::string& path, std::string* failure) {
    std::ifstream in;
    try {
        in.open(path_from_utf8(path), std::ios::binary);
    } catch (...) {
    }
    if (!in) {
        if (failure) *failure = std::strerror(errno ? errno : EIO);
        return std::nullopt;
    }
    XXH3_state_t* state = XXH3_createState();
    if (!state || XXH3_128bits_reset(state) != XXH_OK) {
        XXH3_freeState(state);
        if (failure) *failure = std::strerror(ENOMEM);
        return std::nullopt;
    }
    // Large reads: the stream hands them to the system whole.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) XXH3_128bits_update(state, buffer.data(), static_cast<size_t>(got));
        if (!in) break;
    }
    const bool read_whole = in.eof() && !in.bad();
    const XXH128_hash_t hash = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    if (!read_whole) {
        if (failure) *failure = std::strerror(EIO);
        return std::nullopt;
    }
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : canonical.digest) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xF];
    }
    return text;
}

bool failure_may_pass(FailureKind kind) {
    switch (kind) {
        case FailureKind::TooShort:
        case FailureKind::FfmpegError:
        case FailureKind::NoAudio:
            return false;
        case FailureKind::FileNotFound:
        case FailureKind::PermissionDenied:
        case FailureKind::FfmpegNotFound:
        case FailureKind::Stopped:
        case FailureKind::Other:
            break;
    }
    return true;
}

namespace {

// One row per record of a corrected file; the file's request, state and
// copy's stamp stand on each.
constexpr const char* CORRECTIONS_TABLE =
    "CREATE TABLE corrections("
    " file INTEGER NOT NULL REFERENCES files(id),"
    " seq INTEGER NOT NULL,"
    " request BLOB NOT NULL, state INTEGER NOT NULL,"
    " gain, after_lufs, after_true_peak, after_lra,"
    " verdict BLOB NOT NULL, note BLOB NOT NULL, copy BLOB NOT NULL,"
    " copy_size INTEGER NOT NULL, copy_mtime_ns INTEGER NOT NULL,"
    " PRIMARY KEY(file, seq)) WITHOUT ROWID;";

// The values' columns have no type (no affinity): SQLite writes a whole-numbered
// REAL of a REAL or NUMERIC column as an integer, and -0.0 (a level ffmpeg
// prints with its sign) would come back as 0.
constexpr const char* SCHEMA =
    "CREATE TABLE files("
    " id INTEGER PRIMARY KEY,"
    " path BLOB NOT NULL,"
    " settings TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL,"
    " failure INTEGER,"
    " stored_at INTEGER NOT NULL,"
    " content_hash BLOB,"
    " histories INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(path, settings));"
    "CREATE TABLE records("
    " file INTEGER NOT NULL REFERENCES files(id),"
    " seq INTEGER NOT NULL,"
    " filename BLOB NOT NULL,"
    " filepath BLOB NOT NULL,"
    " lufs, true_peak, lra,"
    " error BLOB,"
    " max_momentary, max_short_term, length_seconds,"
    " track INTEGER NOT NULL, track_label BLOB NOT NULL, dual_mono INTEGER NOT NULL,"
    " history BLOB,"
    " codec BLOB, sample_rate INTEGER, channel_layout BLOB,"
    " PRIMARY KEY(file, seq)) WITHOUT ROWID;";

// Version 1 to 2: the columns version 2 added, empty for the results kept.
constexpr const char* UPGRADE_FROM_1 =
    "ALTER TABLE files ADD COLUMN content_hash BLOB;"
    "ALTER TABLE files ADD COLUMN histories INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN history BLOB;"
    "PRAGMA user_version = 2;";

// Version 2 to 3: the audio's format, unknown for the results kept.
constexpr const char* UPGRADE_FROM_2 =
    "ALTER TABLE records ADD COLUMN codec BLOB;"
    "ALTER TABLE records ADD COLUMN sample_rate INTEGER;"
    "ALTER TABLE records ADD COLUMN channel_layout BLOB;"
    "PRAGMA user_version = 3;";

// Version 3 to 4: the corrections, none for the results kept.
// (CORRECTIONS_TABLE, then this.)
constexpr const char* UPGRADE_FROM_3 = "PRAGMA user_version = 4;";

// The stored numbers of CorrectionState: written to disk, never renumbered.
int correction_state_number(CorrectionState state) {
    switch (state) {
        case CorrectionState::already_passing:
            return 1;
        case CorrectionState::corrected:
            return 2;
        case CorrectionState::not_corrected:
            break;
    }
    return 3;
}

CorrectionState correction_state(std::int64_t number) {
    switch (number) {
        case 1:
            return CorrectionState::already_passing;
        case 2:
            return CorrectionState::corrected;
        default:
            return CorrectionState::not_corrected;
    }
}

// The stored numbers of FailureKind: written to disk, so never renumbered.
int failure_number(FailureKind kind) {
    switch (kind) {
        case FailureKind::TooShort:
            return 1;
        case FailureKind::FileNotFound:
            return 2;
        case FailureKind::FfmpegNotFound:
            return 3;
        case FailureKind::FfmpegError:
            return 4;
        case FailureKind::Stopped:
            return 5;
        case FailureKind::NoAudio:
            return 7;
        case FailureKind::PermissionDenied:
            return 8;
        case FailureKind::Other:
            break;
    }
    return 6;
}

FailureKind failure_kind(int number) {
    switch (number) {
        case 1:
            return FailureKind::TooShort;
        case 2:
            return FailureKind::FileNotFound;
        case 3:
            return FailureKind::FfmpegNotFound;
        case 4:
            return FailureKind::FfmpegError;
        case 5:
            return FailureKind::Stopped;
        case 7:
            return FailureKind::NoAudio;
        case 8:
            return FailureKind::PermissionDenied;
        default:
            return FailureKind::Other;
    }
}

class Statement {
  public:
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement() { sqlite3_reset(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return s_; }

  private:
    sqlite3_stmt* s_;
};

void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_blob(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_value(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v)
        sqlite3_bind_double(s, i, *v);
    else
        sqlite3_bind_null(s, i);
}

std::string column_text(sqlite3_stmt* s, int i) {
    const void* data = sqlite3_column_blob(s, i);
    const int size = sqlite3_column_bytes(s, i);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                : std::string();
}

std::optional<double> column_value(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, i);
}

// A query of files' rows, each with the columns file_of_row reads; a file
// of version 1 has none of version 2's.
std::string select_files(int version, std::string_view rest) {
    return join_text({version < 2 ? "SELECT id, path, settings, size, mtime_ns, failure, NULL, 0 "
                                  : "SELECT id, path, settings, size, mtime_ns, failure, "
                                    "content_hash, histories ",
                      "FROM files ", rest});
}

StoredFile file_of_row(sqlite3_stmt* s) {
    StoredFile file;
    file.path = column_text(s, 1);
    file.settings = column_text(s, 2);
    file.size = sqlite3_column_int64(s, 3);
    file.mtime_ns = sqlite3_column_int64(s, 4);
    if (sqlite3_column_type(s, 5) != SQLITE_NULL)
        file.failure = failure_kind(sqlite3_column_int(s, 5));
    if (sqlite3_column_type(s, 6) != SQLITE_NULL) file.content_hash = column_text(s, 6);
    file.histories_kept = sqlite3_column_int(s, 7) != 0;
    return file;
}

}  // namespace

FileStart file_start(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) return FileStart::nothing;
    char head[16] = {};
    in.read(head, sizeof head);
    const std::streamsize got = in.gcount();
    if (got == 0) return FileStart::nothing;
    return got == 16 && std::memcmp(head, "SQLite format 3", 16) == 0 ? FileStart::sqlite
                                                                      : FileStart::other;
}

ResultsDb::ResultsDb(const std::string& path, Mode mode, int busy_ms)
    : path_(path), busy_ms_(busy_ms) {
    const FileStart start = file_start(path);
    // SQLite would answer such a file "not a database" too, but only once
    // asked; checked first, nothing of SQLite's touches it.
    if (start == FileStart::other)
        throw ResultsDbError("the results database " + path +
                             " is no SQLite database (damaged, or another kind of file); it "
                             "was left as it is");
    if (mode == Mode::read_only && start == FileStart::nothing)
        throw ResultsDbError("the results database " + path + " does not exist or is empty");
    const int flags = (mode == Mode::read_only ? SQLITE_OPEN_READONLY
                                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw ResultsDbError("cannot open the results database " + path + ": " + why);
    }
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, busy_ms);
    try {
        // SQLite opens a file it may not write read-only without a word, and
        // says so only at the first write.
        if (mode == Mode::read_write && sqlite3_db_readonly(db_, "main") == 1)
            throw ResultsDbError("the results database " + path +
                                 " cannot be written (the file is read-only)");
        retry_while_busy([&] { open_schema(mode); });
        // A version 1 file opened to read has none of version 2's columns.
        const bool v1 = version_ < 2;
        find_ = prepare(select_files(version_, "WHERE path = ?1 AND settings = ?2").c_str());
        // Version 2 and before kept no format.
        records_ = prepare(
            version_ >= 3
                ? "SELECT filename, filepath, lufs, true_peak, lra, error, max_momentary, "
                  "max_short_term, length_seconds, track, track_label, dual_mono, codec, "
                  "sample_rate, channel_layout FROM records WHERE file = ?1 ORDER BY seq"
                : "SELECT filename, filepath, lufs, true_peak, lra, error, max_momentary, "
                  "max_short_term, length_seconds, track, track_label, dual_mono FROM records "
                  "WHERE file = ?1 ORDER BY seq");
        if (!v1) histories_ = prepare("SELECT history FROM records WHERE file = ?1 ORDER BY seq");
        if (mode == Mode::read_write) {
            upsert_ = prepare(
                "INSERT INTO files(path, settings, size, mtime_ns, failure, stored_at, "
                "content_hash, histories) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                "ON CONFLICT(path, settings) DO UPDATE SET "
                "size = excluded.size, mtime_ns = excluded.mtime_ns, failure = excluded.failure, "
                "stored_at = excluded.stored_at, content_hash = excluded.content_hash, "
                "histories = excluded.histories RETURNING id");
            clear_ = prepare("DELETE FROM records WHERE file = ?1");
            clear_corrections_ = prepare("DELETE FROM corrections WHERE file = ?1");
            insert_ = prepare(
                "INSERT INTO records(file, seq, filename, filepath, lufs, true_peak, lra, error, "
                "max_momentary, max_short_term, length_seconds, track, track_label, dual_mono, "
                "history, codec, sample_rate, channel_layout) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
        }
    } catch (...) {
        for (sqlite3_stmt* s :
             {find_, records_, upsert_, clear_, insert_, histories_, clear_corrections_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
        throw;
    }
}

ResultsDb::~ResultsDb() {
    for (sqlite3_stmt* s :
         {find_, records_, upsert_, clear_, insert_, histories_, clear_corrections_})
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

void ResultsDb::check(int rc, const char* doing) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    const std::string why = sqlite3_errmsg(db_);
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            throw ResultsDbError("the results database " + path_ +
                                     " is in use by another program (still locked after waiting; " +
                                     why + ")",
                                 true);
        case SQLITE_READONLY:
            throw ResultsDbError("the results database " + path_ + " cannot be written (" + why +
                                 ")");
        case SQLITE_FULL:
            throw ResultsDbError("the results database " + path_ +
                                 " cannot grow: the disk is full (" + why +
                                 "); the results stored before are kept");
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            throw ResultsDbError("the results database " + path_ + " is damaged (" + why +
                                 "); it was left as it is");
        default:
            throw ResultsDbError("the results database " + path_ + ": " + doing + ": " + why);
    }
}

void ResultsDb::exec(const char* sql, const char* doing) {
    check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), doing);
}

sqlite3_stmt* ResultsDb::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), "preparing");
    return s;
}

void ResultsDb::open_schema(Mode mode) {
    const auto pragma_int = [&](const char* sql) {
        sqlite3_stmt* s = prepare(sql);
        const int rc = sqlite3_step(s);
        const std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_finalize(s);
        check(rc, "reading its header");
        return value;
    };
    // Read before anything is written: a file of another kind or version is
    // refused untouched. All three in one read, so another scanner that
    // makes the database meanwhile is seen whole or not at all.
    exec("BEGIN", "reading its header");
    std::int64_t application = 0, version = 0, tables = 0;
    try {
        application = pragma_int("PRAGMA application_id");
        version = pragma_int("PRAGMA user_version");
        tables = pragma_int("SELECT count(*) FROM sqlite_master");
        exec("COMMIT", "reading its header");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (application == 0 && version == 0 && tables == 0) {
        if (mode == Mode::read_only)
            throw ResultsDbError("the results database " + path_ + " holds no results");
        exec("BEGIN IMMEDIATE", "starting");
        try {
            // Another scanner may have made it while this one waited.
            if (pragma_int("SELECT count(*) FROM sqlite_master") == 0) {
                exec(SCHEMA, "making its tables");
                exec(CORRECTIONS_TABLE, "making its tables");
                exec(("PRAGMA application_id = " + std::to_string(APPLICATION_ID)).c_str(),
                     "marking it");
                exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str(),
                     "marking its version");
            }
            exec("COMMIT", "making its tables");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        application = pragma_int("PRAGMA application_id");
        version = pragma_int("PRAGMA user_version");
    }
    if (application != APPLICATION_ID)
        throw ResultsDbError("the results database " + path_ +
                             " is an SQLite database of another program; it was left as it is");
    if (version > SCHEMA_VERSION)
        throw ResultsDbError("the results database " + path_ + " was written by a newer " +
                             "quellaro-scan (schema version " + std::to_string(version) +
                             "; this one reads version " + std::to_string(SCHEMA_VERSION) +
                             " and older); it was left as it is");
    if (version < 1)
        throw ResultsDbError("the results database " + path_ + " has no schema version this " +
                             "quellaro-scan knows (" + std::to_string(version) +
                             "); it was left as it is");
    version_ = static_cast<int>(version);
    if (version_ < SCHEMA_VERSION && mode == Mode::read_write) upgrade();
    {
        sqlite3_stmt* s = prepare("PRAGMA quick_check");
        std::string verdict;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            if (!verdict.empty()) verdict += "; ";
            verdict += column_text(s, 0);
        }
        sqlite3_finalize(s);
        check(rc, "checking it");
        if (verdict != "ok")
            throw ResultsDbError("the results database " + path_ + " is damaged (" + verdict +
                                 "); it was left as it is");
    }
    if (mode == Mode::read_write) {
        // Each result commits alone; a write-ahead log makes that cheap and
        // lets readers go on while a scanner writes. FULL: a committed
        // result survives a power cut too.
        exec("PRAGMA journal_mode = WAL", "choosing its journal");
        exec("PRAGMA synchronous = FULL", "choosing its journal");
    }
}

void ResultsDb::upgrade() {
    exec("BEGIN IMMEDIATE", "upgrading it");
    try {
        sqlite3_stmt* s = prepare("PRAGMA user_version");
        const int rc = sqlite3_step(s);
        const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_finalize(s);
        check(rc, "upgrading it");
        // Another scanner may have upgraded it while this one waited.
        if (version == 1) exec(UPGRADE_FROM_1, "upgrading it");
        if (version <= 2) exec(UPGRADE_FROM_2, "upgrading it");
        if (version <= 3) {
            exec(CORRECTIONS_TABLE, "upgrading it");
            exec(UPGRADE_FROM_3, "upgrading it");
        }
        exec("COMMIT", "upgrading it");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    version_ = SCHEMA_VERSION;
}

std::optional<StoredFile> ResultsDb::find_row(const std::string& path, const std::string& settings,
                                              std::int64_t& id) {
    Statement s(find_);
    bind_text(find_, 1, path);
    sqlite3_bind_text(find_, 2, settings.data(), static_cast<int>(settings.size()),
                      SQLITE_TRANSIENT);
    const int rc = sqlite3_step(find_);
    check(rc, "reading a result");
    if (rc != SQLITE_ROW) return std::nullopt;
    id = sqlite3_column_int64(find_, 0);
    return file_of_row(find_);
}

std::optional<StoredFile> ResultsDb::find(const std::string& path, const std::string& settings) {
    std::int64_t id = 0;
    return find_row(path, settings, id);
}

std::vector<ResultRecord> ResultsDb::records_of(std::int64_t id) {
    Statement s(records_);
    sqlite3_bind_int64(records_, 1, id);
    std::vector<ResultRecord> records;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(records_)) == SQLITE_ROW) {
        ResultRecord r;
        r.filename = column_text(records_, 0);
        r.filepath = column_text(records_, 1);
        r.values = {column_value(records_, 2), column_value(records_, 3),
                    column_value(records_, 4)};
        if (sqlite3_column_type(records_, 5) != SQLITE_NULL) r.error = column_text(records_, 5);
        r.max_momentary = column_value(records_, 6);
        r.max_short_term = column_value(records_, 7);
        r.length_seconds = column_value(records_, 8);
        r.track = sqlite3_column_int(records_, 9);
        r.track_label = column_text(records_, 10);
        r.dual_mono = sqlite3_column_int(records_, 11) != 0;
        if (version_ >= 3) {
            r.codec = column_text(records_, 12);
            r.sample_rate = static_cast<long>(sqlite3_column_int64(records_, 13));
            r.channel_layout = column_text(records_, 14);
        }
        records.push_back(std::move(r));
    }
    check(rc, "reading a result");
    return records;
}

std::optional<StoredFile> ResultsDb::load(const std::string& path, const std::string& settings) {
    std::int64_t id = 0;
    std::optional<StoredFile> file = find_row(path, settings, id);
    if (!file) return std::nullopt;
    file->records = records_of(id);
    return file;
}

std::vector<std::shared_ptr<const LoudnessHistory>> ResultsDb::histories(
    const std::string& path, const std::string& settings) {
    std::vector<std::shared_ptr<const LoudnessHistory>> histories;
    if (!histories_) return histories;
    std::int64_t id = 0;
    const std::optional<StoredFile> file = find_row(path, settings, id);
    if (!file || !file->histories_kept) return histories;
    Statement s(histories_);
    sqlite3_bind_int64(histories_, 1, id);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(histories_)) == SQLITE_ROW) {
        std::shared_ptr<const LoudnessHistory> history;
        if (sqlite3_column_type(histories_, 0) != SQLITE_NULL) {
            const std::string bytes = column_text(histories_, 0);
            std::optional<LoudnessHistory> read = LoudnessHistory::from_bytes(bytes);
            if (!read)
                throw ResultsDbError("the results database " + path_ +
                                     " is damaged (a loudness history cannot be read); it was "
                                     "left as it is");
            history = std::make_shared<const LoudnessHistory>(std::move(*read));
        }
        histories.push_back(std::move(history));
    }
    check(rc, "reading a result");
    return histories;
}

void ResultsDb::store(const StoredFile& file) {
    store(std::vector<StoredFile>{file});
}

void ResultsDb::store(const std::vector<StoredFile>& files) {
    if (!upsert_) throw ResultsDbError("the results database " + path_ + " was opened to read");
    retry_while_busy([&] {
        exec("BEGIN IMMEDIATE", "starting to store a result");
        try {
            for (const StoredFile& file : files) store_in_transaction(file);
            exec("COMMIT", "committing a result");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    });
}

void ResultsDb::retry_while_busy(const std::function<void()>& attempt) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms_);
    for (;;) {
        try {
            attempt();
            return;
        } catch (const ResultsDbError& e) {
            if (!e.busy() || std::chrono::steady_clock::now() >= until) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ResultsDb::store_in_transaction(const StoredFile& file) {
    std::int64_t id = 0;
    {
        Statement s(upsert_);
        bind_text(upsert_, 1, file.path);
        sqlite3_bind_text(upsert_, 2, file.settings.data(), static_cast<int>(file.settings.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(upsert_, 3, file.size);
        sqlite3_bind_int64(upsert_, 4, file.mtime_ns);
        if (file.failure)
            sqlite3_bind_int(upsert_, 5, failure_number(*file.failure));
        else
            sqlite3_bind_null(upsert_, 5);
        const std::int64_t now = std::time(nullptr);
        sqlite3_bind_int64(upsert_, 6, now);
        if (file.content_hash)
            bind_text(upsert_, 7, *file.content_hash);
        else
            sqlite3_bind_null(upsert_, 7);
        sqlite3_bind_int(upsert_, 8, file.histories_kept ? 1 : 0);
        const int rc = sqlite3_step(upsert_);
        check(rc, "storing a result");
        id = sqlite3_column_int64(upsert_, 0);
        check(sqlite3_step(upsert_), "storing a result");
    }
    // The corrections were made from the values now replaced.
    for (sqlite3_stmt* clear : {clear_, clear_corrections_}) {
        Statement s(clear);
        sqlite3_bind_int64(clear, 1, id);
        check(sqlite3_step(clear), "storing a result");
    }
    int seq = 0;
    for (const ResultRecord& r : file.records) {
        const size_t at = static_cast<size_t>(seq);
        Statement s(insert_);
        sqlite3_bind_int64(insert_, 1, id);
        sqlite3_bind_int(insert_, 2, seq++);
        bind_text(insert_, 3, r.filename);
        bind_text(insert_, 4, r.filepath);
        bind_value(insert_, 5, r.values.integrated_lufs);
        bind_value(insert_, 6, r.values.true_peak);
        bind_value(insert_, 7, r.values.lra);
        if (r.error)
            bind_text(insert_, 8, *r.error);
        else
            sqlite3_bind_null(insert_, 8);
        bind_value(insert_, 9, r.max_momentary);
        bind_value(insert_, 10, r.max_short_term);
        bind_value(insert_, 11, r.length_seconds);
        sqlite3_bind_int(insert_, 12, r.track);
        bind_text(insert_, 13, r.track_label);
        sqlite3_bind_int(insert_, 14, r.dual_mono ? 1 : 0);
        if (file.histories_kept && at < file.histories.size() && file.histories[at])
            bind_text(insert_, 15, file.histories[at]->to_bytes());
        else
            sqlite3_bind_null(insert_, 15);
        bind_text(insert_, 16, r.codec);
        sqlite3_bind_int64(insert_, 17, r.sample_rate);
        bind_text(insert_, 18, r.channel_layout);
        check(sqlite3_step(insert_), "storing a result");
    }
}

std::optional<StoredCorrection> ResultsDb::correction(const std::string& path,
                                                      const std::string& settings) {
    if (version_ < 4) return std::nullopt;
    std::int64_t id = 0;
    if (!find_row(path, settings, id)) return std::nullopt;
    sqlite3_stmt* s = prepare(
        "SELECT request, state, gain, after_lufs, after_true_peak, after_lra, verdict, note, "
        "copy, copy_size, copy_mtime_ns FROM corrections WHERE file = ?1 ORDER BY seq");
    std::optional<StoredCorrection> stored;
    try {
        sqlite3_bind_int64(s, 1, id);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            if (!stored) {
                stored.emplace();
                stored->request = column_text(s, 0);
                stored->state = correction_state(sqlite3_column_int64(s, 1));
                stored->copy_size = sqlite3_column_int64(s, 9);
                stored->copy_mtime_ns = sqlite3_column_int64(s, 10);
            }
            CorrectionRecord track;
            track.gain_db = column_value(s, 2);
            track.after = {column_value(s, 3), column_value(s, 4), column_value(s, 5)};
            track.verdict = column_text(s, 6);
            track.note = column_text(s, 7);
            track.copy = column_text(s, 8);
            stored->tracks.push_back(std::move(track));
        }
        check(rc, "reading a correction");
    } catch (...) {
        sqlite3_finalize(s);
        throw;
    }
    sqlite3_finalize(s);
    return stored;
}

bool ResultsDb::store_correction(const std::string& path, const std::string& settings,
                                 const StoredCorrection& correction) {
    if (!upsert_) throw ResultsDbError("the results database " + path_ + " was opened to read");
    sqlite3_stmt* insert = prepare(
        "INSERT INTO corrections(file, seq, request, state, gain, after_lufs, after_true_peak, "
        "after_lra, verdict, note, copy, copy_size, copy_mtime_ns) VALUES(?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    bool kept = false;
    try {
        retry_while_busy([&] {
            exec("BEGIN IMMEDIATE", "starting to store a correction");
            try {
                std::int64_t id = 0;
                kept = find_row(path, settings, id).has_value();
                if (kept) {
                    {
                        Statement s(clear_corrections_);
                        sqlite3_bind_int64(clear_corrections_, 1, id);
                        check(sqlite3_step(clear_corrections_), "storing a correction");
                    }
                    int seq = 0;
                    for (const CorrectionRecord& track : correction.tracks) {
                        Statement s(insert);
                        sqlite3_bind_int64(insert, 1, id);
                        sqlite3_bind_int(insert, 2, seq++);
                        bind_text(insert, 3, correction.request);
                        sqlite3_bind_int(insert, 4, correction_state_number(correction.state));
                        bind_value(insert, 5, track.gain_db);
                        bind_value(insert, 6, track.after.integrated_lufs);
                        bind_value(insert, 7, track.after.true_peak);
                        bind_value(insert, 8, track.after.lra);
                        bind_text(insert, 9, track.verdict);
                        bind_text(insert, 10, track.note);
                        bind_text(insert, 11, track.copy);
                        sqlite3_bind_int64(insert, 12, correction.copy_size);
                        sqlite3_bind_int64(insert, 13, correction.copy_mtime_ns);
                        check(sqlite3_step(insert), "storing a correction");
                    }
                }
                exec("COMMIT", "committing a correction");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        });
    } catch (...) {
        sqlite3_finalize(insert);
        throw;
    }
    sqlite3_finalize(insert);
    return kept;
}

void ResultsDb::for_each(const std::function<void(StoredFile&&)>& visit) {
    sqlite3_stmt* all = prepare(select_files(version_, "ORDER BY id").c_str());
    try {
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
            StoredFile file = file_of_row(all);
            file.records = records_of(sqlite3_column_int64(all, 0));
            visit(std::move(file));
        }
        check(rc, "reading its results");
    } catch (...) {
        sqlite3_finalize(all);
        throw;
    }
    sqlite3_finalize(all);
}

void ResultsDb::read_together(const std::function<void()>& body) {
    retry_while_busy([&] {
        exec("BEGIN", "starting to read");
        try {
            body();
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        exec("COMMIT", "reading");
    });
}

std::vector<std::string> ResultsDb::settings_keys() {
    sqlite3_stmt* s = prepare("SELECT DISTINCT settings FROM files ORDER BY settings");
    std::vector<std::string> keys;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) keys.push_back(column_text(s, 0));
    sqlite3_finalize(s);
    check(rc, "reading its settings");
    return keys;
}

}  // namespace quellaro
