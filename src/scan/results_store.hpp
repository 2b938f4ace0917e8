// quellaro-scan's use of the results database: which files of the batch
// still need measuring, each result stored as its file finishes, and the
// whole run's records (and curves) read back in the batch's order.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records.hpp"
#include "engine/results_db.hpp"
#include "measure/measurement.hpp"
#include "scan/curves.hpp"
#include "scan/run_store.hpp"

namespace quellaro {

// The record text of a file that changed while it was measured: its values
// belong to neither version, so they are neither shown nor stored.
inline constexpr std::string_view TEXT_CHANGED_WHILE_MEASURED = "Changed while measured";

struct StoreOptions {
    // Files that failed for good are measured again.
    bool retry_failed = false;
    // Loudness histories are kept with the results (for --curves), and a
    // stored result without them is measured again.
    bool keep_histories = false;
    // A stored result holds only while the file's bytes hash as they did
    // (--verify-content); one stored without a hash is measured again.
    bool verify_content = false;
};

class ResultsStore final : public RunStore {
  public:
    // Opens the database (throws ResultsDbError), after making sure that it
    // and the log SQLite keeps beside it can be written: a database this
    // user may only read is named now, before anything is measured.
    // Results are kept under `settings`.
    ResultsStore(const std::string& path, std::string settings, StoreOptions options);

    // The places in `queue` of the files to measure: new ones, changed ones
    // (size or modification time; with verify_content, content), those
    // whose failure may pass by now, and with keep_histories those stored
    // without their histories. With verify_content, `checking` hears how
    // many stored files are about to be read whole for their hash.
    std::vector<std::size_t> to_measure(
        const std::vector<std::string>& queue,
        const std::function<void(std::size_t)>& checking = nullptr) override;

    // A file is about to be measured: its stamp now, to hold against the
    // one after.
    void started(std::size_t place, const std::string& path) override;

    // With verify_content: the hash of the file's bytes, taken on the
    // measuring thread just before ffmpeg reads them. Any thread.
    void before_measuring(const std::string& path) override;

    // A file ended: its result is committed unless it was stopped or changed
    // meanwhile. Returns the records for this run's CSV (the stored ones,
    // one per track, or the "changed" one), or none for a stopped file.
    // Throws ResultsDbError when the result cannot be stored.
    std::vector<ResultRecord> finished(std::size_t place, const std::string& path,
                                       const MeasurementResult& result) override;

    // The run's records in the order of `queue`, from the database, with
    // those of this run that it does not hold (a changed file). With
    // `curves`, also each file's curves (one per measured track) from the
    // stored histories.
    std::vector<ResultRecord> records(
        const std::vector<std::string>& queue,
        std::vector<std::vector<CurveFile>>* curves = nullptr) override;

    std::optional<StoredCorrection> stored_correction(const std::string& path) override;
    // May throw ResultsDbError.
    void keep_correction(const std::string& path, const StoredCorrection& correction) override;

  private:
    void find_changed(const std::vector<std::string>& queue, std::vector<std::size_t>& places,
                      std::vector<std::size_t>& to_verify);
    void read_back(const std::vector<std::string>& queue, std::vector<ResultRecord>& records,
                   std::vector<std::vector<CurveFile>>* curves);

    ResultsDb db_;
    std::string settings_;
    StoreOptions options_;
    std::unordered_map<std::size_t, std::optional<FileStamp>> before_;
    std::unordered_map<std::size_t, std::vector<ResultRecord>> unstored_;
    // Hashes taken before measuring, by path (a batch measures a path once).
    std::mutex hashes_mutex_;
    std::unordered_map<std::string, std::string> hashes_;
    // What to_measure hashed, by place: the stored hash to compare.
    std::unordered_map<std::size_t, std::optional<std::string>> stored_hashes_;
};

}  // namespace quellaro
