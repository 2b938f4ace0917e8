// The results database: every file's records kept in SQLite, so a scan of an
// archive resumes where it stopped and measures only what is new or changed.
// Needs no window; the window may read it as quellaro-scan does.
//
// A file's results are keyed by its path exactly as given (the bytes the CSV
// records) and by the meter's settings; its size and modification time (to
// the nanosecond, to 100 ns on Windows) say whether the stored results still
// hold: a file replaced by another of the same size and time keeps them,
// unless the run keeps and compares a hash of the bytes (content_hash). The
// device and inode (volume and file index) are not part of the key: a network
// share or a removable disk gets another device number after a remount or on
// another machine, and a restore or an rsync gives the same
// content a new inode, so keyed by them an archive would be measured again
// after exactly the moves it is resumed across. They do decide whether a
// file changed while it was measured.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "engine/correction.hpp"
#include "engine/records.hpp"
#include "measure/measurement.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quellaro {

// What the meter was asked to do, as the database keys it: results from
// other settings are other results. One line per option of the meter.
std::string settings_key(const MeasureOptions& options);

// A file as a stat call sees it.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;  // since 1970, in nanoseconds
    FileIdentity identity;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file a path names (links followed); nothing when
// it names none.
std::optional<FileStamp> file_stamp(const std::string& path);

// Whether a failure of this kind may pass on its own by the next run (the
// file was missing, ffmpeg was missing or could not start), so a resumed run
// measures the file again; a broken or too short file stays failed until
// --retry-failed.
bool failure_may_pass(FailureKind kind);

// Why the database cannot be used, in words that name its file. `busy`: it
// stayed locked by another program; everything else is the database's own
// fault (damaged, another program's, a newer version's, a full disk).
class ResultsDbError : public std::runtime_error {
  public:
    ResultsDbError(const std::string& what, bool busy = false)
        : std::runtime_error(what), busy_(busy) {}
    bool busy() const { return busy_; }

  private:
    bool busy_;
};

// A file's stored results: its stamp when measured, how it ended (the
// failure's kind, or nothing when measured) and its records (all tracks).
struct StoredFile {
    std::string path;
    std::string settings;
    std::int64_t size = -1;  // -1: the file was missing
    std::int64_t mtime_ns = 0;
    std::optional<FailureKind> failure;
    std::vector<ResultRecord> records;
    // The hash of the file's bytes (content_hash), when the run that
    // measured it was asked to keep one.
    std::optional<std::string> content_hash;
    // Whether each record's loudness history was kept (for --curves): a
    // measured record then has its history, a failed one none.
    bool histories_kept = false;
    // With histories_kept, when storing: one per record, in their order
    // (null for a failed record). Not filled by find or load; see
    // ResultsDb::histories.
    std::vector<std::shared_ptr<const LoudnessHistory>> histories;
};

// A file's correction as a run made it: kept so that a resumed run does not
// copy again what it copied and proved before. Replaced by the next
// correction of the file, and gone when the file is measured again (its
// values, which the gains came from, are then others).
struct StoredCorrection {
    // What the run asked for (correction_request): another target, folder
    // or method makes the stored correction no answer to it.
    std::string request;
    CorrectionState state = CorrectionState::not_corrected;
    // One per record of the file, in their order.
    std::vector<CorrectionRecord> tracks;
    // The copy as it was named, to tell whether it is still the one proved;
    // size -1 when no copy was kept.
    std::int64_t copy_size = -1;
    std::int64_t copy_mtime_ns = 0;
    friend bool operator==(const StoredCorrection&, const StoredCorrection&) = default;
};

// The hash the results database keeps of a file's bytes: xxHash's XXH3 in
// its 128-bit form, as 32 hexadecimal digits (fast enough that reading the
// file, not hashing it, takes the time). Nothing when the file cannot be
// read; `failure` then holds the system's words.
std::optional<std::string> content_hash(const std::string& path, std::string* failure = nullptr);

// What a file's first bytes make of it: none (it is missing, empty or
// cannot be read), the header every SQLite database begins with, or others.
enum class FileStart { nothing, sqlite, other };
FileStart file_start(const std::string& path);

class ResultsDb {
  public:
    enum class Mode { read_write, read_only };

    // Opens the database at `path` (UTF-8), making it when missing. Refuses,
    // leaving the file as it is, a file that is no SQLite database, another
    // program's database, a damaged one, and one of another schema version
    // that cannot be upgraded. Waits `busy_ms` for another scanner's lock.
    // Throws ResultsDbError.
    ResultsDb(const std::string& path, Mode mode, int busy_ms = DEFAULT_BUSY_MS);
    ~ResultsDb();
    ResultsDb(const ResultsDb&) = delete;
    ResultsDb& operator=(const ResultsDb&) = delete;

    // The schema version this program writes (PRAGMA user_version). Version
    // 1 kept no content hashes and no loudness histories, version 2 no
    // audio format (codec, sample rate, channel layout), version 3 no
    // corrections; opened to write, an older one is upgraded in place (its
    // results kept, without what it lacked), and it is read as it is.
    static constexpr int SCHEMA_VERSION = 4;
    // SQLite's application id for these databases ("QLRS").
    static constexpr std::int32_t APPLICATION_ID = 0x514C5253;
    static constexpr int DEFAULT_BUSY_MS = 10000;

    // The stored size, time and ending of a file (records not read), or
    // nothing when the database has none for these settings.
    std::optional<StoredFile> find(const std::string& path, const std::string& settings);

    // The whole of a file's stored results (its histories apart).
    std::optional<StoredFile> load(const std::string& path, const std::string& settings);

    // The loudness histories of a file's records, in their order (null for
    // a record without one); empty when none were kept.
    std::vector<std::shared_ptr<const LoudnessHistory>> histories(const std::string& path,
                                                                  const std::string& settings);

    // Replaces what is stored for the file with these results, in one
    // transaction, committed before it returns.
    void store(const StoredFile& file);
    // Several files in one transaction: all of them or none.
    void store(const std::vector<StoredFile>& files);

    // The file's stored correction, or nothing (none stored, or a database
    // of a version that kept none).
    std::optional<StoredCorrection> correction(const std::string& path,
                                               const std::string& settings);
    // Keeps the file's correction in place of any before it, committed
    // before it returns; false (nothing kept) when the file has no results
    // stored to keep it with.
    bool store_correction(const std::string& path, const std::string& settings,
                          const StoredCorrection& correction);

    // Every stored file, records included, in no particular order.
    void for_each(const std::function<void(StoredFile&&)>& visit);

    // Runs `body` (finds and loads) inside one read transaction: one lock
    // for all of them, not a lock and a check of the log for each.
    void read_together(const std::function<void()>& body);

    // The settings keys that results are stored under.
    std::vector<std::string> settings_keys();

    const std::string& path() const { return path_; }

  private:
    void check(int rc, const char* doing);
    void exec(const char* sql, const char* doing);
    sqlite3_stmt* prepare(const char* sql);
    void open_schema(Mode mode);
    void upgrade();
    std::vector<ResultRecord> records_of(std::int64_t id);
    void store_in_transaction(const StoredFile& file);

    // Runs `attempt` again while another connection's lock makes it fail at
    // once (SQLite answers some conflicts busy without waiting), until
    // busy_ms_ has passed.
    void retry_while_busy(const std::function<void()>& attempt);
    // The file's row, and its id in `id`; nothing when none is stored.
    std::optional<StoredFile> find_row(const std::string& path, const std::string& settings,
                                       std::int64_t& id);

    std::string path_;
    int busy_ms_ = DEFAULT_BUSY_MS;
    int version_ = SCHEMA_VERSION;  // of the file as opened (read-only: as it is)
    sqlite3* db_ = nullptr;
    sqlite3_stmt* find_ = nullptr;
    sqlite3_stmt* records_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
    sqlite3_stmt* clear_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* histories_ = nullptr;
    sqlite3_stmt* clear_corrections_ = nullptr;
};

}  // namespace quellaro
