#include "scan/results_store.hpp"

#include <utility>

#include "engine/batch_rules.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

ResultsStore::ResultsStore(const std::string& path, std::string settings, bool retry_failed)
    : db_(path, ResultsDb::Mode::read_write),
      settings_(std::move(settings)),
      retry_failed_(retry_failed) {}

std::vector<std::size_t> ResultsStore::to_measure(const std::vector<std::string>& queue) {
    std::vector<std::size_t> places;
    db_.read_together([&] { find_changed(queue, places); });
    return places;
}

void ResultsStore::find_changed(const std::vector<std::string>& queue,
                                std::vector<std::size_t>& places) {
    places.clear();  // a read that met a lock is read again whole
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const std::optional<StoredFile> stored = db_.find(queue[i], settings_);
        bool holds = false;
        if (stored) {
            const std::optional<FileStamp> now = file_stamp(queue[i]);
            const bool same = now ? stored->size == now->size && stored->mtime_ns == now->mtime_ns
                                  : stored->size < 0;
            const bool final =
                !stored->failure || (!failure_may_pass(*stored->failure) && !retry_failed_);
            holds = same && final;
        }
        if (!holds) places.push_back(i);
    }
}

void ResultsStore::started(std::size_t place, const std::string& path) {
    before_[place] = file_stamp(path);
}

std::vector<ResultRecord> ResultsStore::finished(std::size_t place, const std::string& path,
                                                 const MeasurementResult& result) {
    std::vector<ResultRecord> records = records_for(path, result);
    bool had = false;
    FileStamp was;
    if (const auto before = before_.find(place); before != before_.end()) {
        had = before->second.has_value();
        if (had) was = *before->second;
        before_.erase(before);
    }
    if (records.empty()) return records;  // stopped: measured next time
    const std::optional<FileStamp> now = file_stamp(path);
    // A file that is there before and after, but not the same: its values
    // mix two versions. (Missing both times is a file not found.)
    const bool same = had == now.has_value() && (!had || was == *now);
    if (!same) {
        std::vector<ResultRecord> changed;
        changed.emplace_back(base_name(path), path, std::nullopt, std::nullopt, std::nullopt,
                             std::string(TEXT_CHANGED_WHILE_MEASURED));
        unstored_[place] = changed;
        return changed;
    }
    StoredFile file;
    file.path = path;
    file.settings = settings_;
    file.size = now ? now->size : -1;
    file.mtime_ns = now ? now->mtime_ns : 0;
    if (result.failure) file.failure = result.failure->kind;
    file.records = records;
    db_.store(file);
    return records;
}

std::vector<ResultRecord> ResultsStore::records(const std::vector<std::string>& queue) {
    std::vector<ResultRecord> records;
    records.reserve(queue.size());
    db_.read_together([&] { read_back(queue, records); });
    return records;
}

void ResultsStore::read_back(const std::vector<std::string>& queue,
                             std::vector<ResultRecord>& records) {
    records.clear();  // a read that met a lock is read again whole
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (const auto own = unstored_.find(i); own != unstored_.end()) {
            records.insert(records.end(), own->second.begin(), own->second.end());
            continue;
        }
        std::optional<StoredFile> stored = db_.load(queue[i], settings_);
        if (!stored) continue;  // never started, or stopped
        for (ResultRecord& r : stored->records) records.push_back(std::move(r));
    }
}

}  // namespace quellaro
