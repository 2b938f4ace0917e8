// Where a scan's results go as its files end, and where its records (and
// curves) come from once it is over: the results database (ResultsStore)
// with --db, memory (MemoryStore) without. The scan goes one way through
// either.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch_rules.hpp"
#include "engine/records.hpp"
#include "engine/results_db.hpp"
#include "measure/measurement.hpp"
#include "scan/curves.hpp"

namespace quellaro {

// Why files the store holds are measured all the same, counted by
// to_measure.
struct MeasuredAgain {
    std::size_t for_curves = 0;       // stored without their histories
    std::size_t content_changed = 0;  // same size and time, other bytes
    std::size_t without_hash = 0;     // stored without a content hash
};

class RunStore {
  public:
    virtual ~RunStore() = default;

    // The places in `queue` of the files to measure, in order. `checking`
    // hears how many stored files are about to be read whole for their
    // hash, when any are.
    virtual std::vector<std::size_t> to_measure(
        const std::vector<std::string>& queue,
        const std::function<void(std::size_t)>& checking = nullptr) = 0;
    // Counted by the last to_measure.
    const MeasuredAgain& measured_again() const { return again_; }

    // The file at `place` of the queue is about to be measured. The batch's
    // thread.
    virtual void started(std::size_t place, const std::string& path) = 0;

    // Called on the measuring thread just before ffmpeg reads the file.
    virtual void before_measuring(const std::string& path) = 0;

    // A file ended: its records for this run's CSV (one, or one per
    // track), none for a stopped file. The batch's thread. May throw
    // ResultsDbError.
    virtual std::vector<ResultRecord> finished(std::size_t place, const std::string& path,
                                               const MeasurementResult& result) = 0;

    // The run's records in the order of `queue`, the whole queue that
    // to_measure was given; with `curves`, also each file's curves (one per
    // measured track).
    virtual std::vector<ResultRecord> records(
        const std::vector<std::string>& queue,
        std::vector<std::vector<CurveFile>>* curves = nullptr) = 0;

    // With --correct: the file's correction as an earlier run kept it, and
    // this run's, kept as each file's correction ends (the batch's thread).
    // Without a database, none is kept.
    virtual std::optional<StoredCorrection> stored_correction(const std::string&) {
        return std::nullopt;
    }
    virtual void keep_correction(const std::string&, const StoredCorrection&) {}

  protected:
    MeasuredAgain again_;
};

// A run without a database: every file is measured, and its records (and,
// with keep_curves, its curves) are held in memory until the run is over.
class MemoryStore final : public RunStore {
  public:
    explicit MemoryStore(bool keep_curves) : keep_curves_(keep_curves) {}

    std::vector<std::size_t> to_measure(
        const std::vector<std::string>& queue,
        const std::function<void(std::size_t)>& checking = nullptr) override;
    void started(std::size_t, const std::string&) override {}
    void before_measuring(const std::string&) override {}
    std::vector<ResultRecord> finished(std::size_t place, const std::string& path,
                                       const MeasurementResult& result) override;
    // Hands over what it holds: called once.
    std::vector<ResultRecord> records(
        const std::vector<std::string>& queue,
        std::vector<std::vector<CurveFile>>* curves = nullptr) override;

  private:
    const bool keep_curves_;
    // Records follow the queue's order, whatever order files ended in.
    RecordOrder order_;
    std::vector<ResultRecord> records_;
    std::vector<std::vector<CurveFile>> curves_;
};

}  // namespace quellaro
