#include "scan/run_store.hpp"

#include <utility>

namespace quellaro {

std::vector<std::size_t> MemoryStore::to_measure(const std::vector<std::string>& queue,
                                                 const std::function<void(std::size_t)>&) {
    std::vector<std::size_t> places(queue.size());
    for (std::size_t i = 0; i < places.size(); ++i) places[i] = i;
    order_ = RecordOrder(queue.size());
    // Grown once: doubling as records come would need half as much again.
    records_.reserve(queue.size());
    if (keep_curves_) curves_.resize(queue.size());
    return places;
}

std::vector<ResultRecord> MemoryStore::finished(std::size_t place, const std::string& path,
                                                const MeasurementResult& result) {
    std::vector<ResultRecord> records = records_for(path, result);
    if (keep_curves_) {
        std::vector<CurveFile>& curves = curves_[place];
        if (result.tracks.empty()) curves.push_back({path, result.history});
        for (const MeasurementResult& track : result.tracks)
            curves.push_back({path, track.history, track.track});
    }
    order_.ended(place, records, records_);
    return records;
}

std::vector<ResultRecord> MemoryStore::records(const std::vector<std::string>&,
                                               std::vector<std::vector<CurveFile>>* curves) {
    order_.flush(records_);
    if (curves) *curves = std::move(curves_);
    return std::move(records_);
}

}  // namespace quellaro
