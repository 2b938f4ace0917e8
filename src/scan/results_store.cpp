#include "scan/results_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/paths.hpp"
#include "base/text_join.hpp"
#include "engine/batch_rules.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

namespace {

// The path, once the database and the folder its log (-wal, -shm) goes into
// are known to be writable; else ResultsDbError naming the database. SQLite
// would open a read-only file read-only without a word and fail only at its
// first write, with words that do not say which file.
const std::string& writable_database(const std::string& path) {
    namespace fs = std::filesystem;
    const auto refuse = [&](const std::string& why) {
        throw ResultsDbError("the results database " + path + " cannot be written: " + why);
    };
    errno = 0;
#ifdef _WIN32
    std::FILE* file = _wfopen(path_from_utf8(path).c_str(), L"r+b");
#else
    std::FILE* file = std::fopen(path.c_str(), "r+b");
#endif
    if (file) {
        std::fclose(file);
    } else if (errno != ENOENT) {
        refuse(std::strerror(errno ? errno : EACCES));
    }
    // SQLite keeps its log beside the file a link leads to.
    std::error_code ec;
    fs::path real = fs::canonical(path_from_utf8(path), ec);
    if (ec) real = path_from_utf8(path);
    fs::path parent = real.parent_path();
    if (parent.empty()) parent = fs::path(".");
    const std::string folder = utf8_from_path(parent);
    if (std::optional<std::string> failure = try_writing_into(folder)) {
        refuse(join_text({"its folder ", folder, " takes no new file for the log kept beside it (",
                          *failure, ")"}));
    }
    return path;
}

}  // namespace

ResultsStore::ResultsStore(const std::string& path, std::string settings, StoreOptions options)
    : db_(writable_database(path), ResultsDb::Mode::read_write),
      settings_(std::move(settings)),
      options_(options) {}

std::vector<std::size_t> ResultsStore::to_measure(
    const std::vector<std::string>& queue, const std::function<void(std::size_t)>& checking) {
    std::vector<std::size_t> places;
    std::vector<std::size_t> to_verify;
    again_ = {};
    db_.read_together([&] { find_changed(queue, places, to_verify); });
    if (to_verify.empty()) return places;
    if (checking) checking(to_verify.size());
    // Hashed outside the read, which would otherwise hold the log from
    // being folded back for as long as the files take to read.
    for (const std::size_t i : to_verify) {
        const std::optional<std::string>& stored = stored_hashes_[i];
        if (!stored) {
            ++again_.without_hash;
        } else if (content_hash(queue[i]) != stored) {
            ++again_.content_changed;
        } else {
            continue;
        }
        places.push_back(i);
    }
    stored_hashes_.clear();
    std::sort(places.begin(), places.end());
    return places;
}

void ResultsStore::find_changed(const std::vector<std::string>& queue,
                                std::vector<std::size_t>& places,
                                std::vector<std::size_t>& to_verify) {
    // A read that met a lock is read again whole.
    places.clear();
    to_verify.clear();
    stored_hashes_.clear();
    again_.for_curves = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const std::optional<StoredFile> stored = db_.find(queue[i], settings_);
        bool holds = false;
        if (stored) {
            const std::optional<FileStamp> now = file_stamp(queue[i]);
            const bool same = now ? stored->size == now->size && stored->mtime_ns == now->mtime_ns
                                  : stored->size < 0;
            const bool final =
                !stored->failure || (!failure_may_pass(*stored->failure) && !options_.retry_failed);
            holds = same && final;
            // A failed file has no curve to lack.
            if (holds && options_.keep_histories && !stored->failure && !stored->histories_kept) {
                ++again_.for_curves;
                holds = false;
            }
            if (holds && options_.verify_content && now) {
                to_verify.push_back(i);
                stored_hashes_[i] = stored->content_hash;
                continue;
            }
        }
        if (!holds) places.push_back(i);
    }
}

void ResultsStore::started(std::size_t place, const std::string& path) {
    before_[place] = file_stamp(path);
}

void ResultsStore::before_measuring(const std::string& path) {
    if (!options_.verify_content) return;
    std::optional<std::string> hash = content_hash(path);
    if (!hash) return;
    std::lock_guard lock(hashes_mutex_);
    hashes_[path] = std::move(*hash);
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
    std::optional<std::string> hash;
    if (options_.verify_content) {
        std::lock_guard lock(hashes_mutex_);
        if (const auto taken = hashes_.find(path); taken != hashes_.end()) {
            hash = std::move(taken->second);
            hashes_.erase(taken);
        }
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
    file.content_hash = std::move(hash);
    if (options_.keep_histories) {
        // One per record, as records_for makes them.
        file.histories_kept = true;
        if (result.failure || result.tracks.empty()) {
            file.histories.push_back(result.history);
        } else {
            for (const MeasurementResult& track : result.tracks)
                if (!track.stopped()) file.histories.push_back(track.history);
        }
    }
    db_.store(file);
    return records;
}

std::vector<ResultRecord> ResultsStore::records(const std::vector<std::string>& queue,
                                                std::vector<std::vector<CurveFile>>* curves) {
    std::vector<ResultRecord> records;
    records.reserve(queue.size());
    db_.read_together([&] { read_back(queue, records, curves); });
    return records;
}

void ResultsStore::read_back(const std::vector<std::string>& queue,
                             std::vector<ResultRecord>& records,
                             std::vector<std::vector<CurveFile>>* curves) {
    // A read that met a lock is read again whole.
    records.clear();
    if (curves) curves->assign(queue.size(), {});
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (const auto own = unstored_.find(i); own != unstored_.end()) {
            records.insert(records.end(), own->second.begin(), own->second.end());
            continue;
        }
        std::optional<StoredFile> stored = db_.load(queue[i], settings_);
        if (!stored) continue;  // never started, or stopped
        if (curves) {
            const std::vector<std::shared_ptr<const LoudnessHistory>> histories =
                db_.histories(queue[i], settings_);
            for (std::size_t k = 0; k < histories.size() && k < stored->records.size(); ++k)
                if (histories[k])
                    (*curves)[i].push_back({queue[i], histories[k], stored->records[k].track});
        }
        for (ResultRecord& r : stored->records) records.push_back(std::move(r));
    }
}

std::optional<StoredCorrection> ResultsStore::stored_correction(const std::string& path) {
    return db_.correction(path, settings_);
}

void ResultsStore::keep_correction(const std::string& path, const StoredCorrection& correction) {
    // A file that changed while it was measured has no stored results, and
    // so nothing to keep a correction with (and no verdict to correct).
    db_.store_correction(path, settings_, correction);
}

}  // namespace quellaro
