// quellaro-scan's use of the results database: which files of the batch
// still need measuring, each result stored as its file finishes, and the
// whole run's records read back in the batch's order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records.hpp"
#include "engine/results_db.hpp"
#include "measure/measurement.hpp"

namespace quellaro {

// The record text of a file that changed while it was measured: its values
// belong to neither version, so they are neither shown nor stored.
inline constexpr std::string_view TEXT_CHANGED_WHILE_MEASURED = "Changed while measured";

class ResultsStore {
  public:
    // Opens the database (throws ResultsDbError). Results are kept under
    // `settings`; with `retry_failed`, files that failed for good are
    // measured again.
    ResultsStore(const std::string& path, std::string settings, bool retry_failed);

    // The places in `queue` of the files to measure: new ones, changed ones
    // (size or modification time), and those whose failure may pass by now.
    std::vector<std::size_t> to_measure(const std::vector<std::string>& queue);

    // A file is about to be measured: its stamp now, to hold against the
    // one after.
    void started(std::size_t place, const std::string& path);

    // A file ended: its result is committed unless it was stopped or changed
    // meanwhile. Returns the records for this run's CSV (the stored ones,
    // one per track, or the "changed" one), or none for a stopped file.
    // Throws ResultsDbError when the result cannot be stored.
    std::vector<ResultRecord> finished(std::size_t place, const std::string& path,
                                       const MeasurementResult& result);

    // The run's records in the order of `queue`, from the database, with
    // those of this run that it does not hold (a changed file).
    std::vector<ResultRecord> records(const std::vector<std::string>& queue);

  private:
    void find_changed(const std::vector<std::string>& queue, std::vector<std::size_t>& places);
    void read_back(const std::vector<std::string>& queue, std::vector<ResultRecord>& records);

    ResultsDb db_;
    std::string settings_;
    bool retry_failed_;
    std::unordered_map<std::size_t, std::optional<FileStamp>> before_;
    std::unordered_map<std::size_t, std::vector<ResultRecord>> unstored_;
};

}  // namespace quellaro
