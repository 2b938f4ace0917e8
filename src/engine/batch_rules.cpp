#include "engine/batch_rules.hpp"

#include <algorithm>
#include <set>

#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

std::string_view extension_of(std::string_view path) {
    const std::string_view base = last_component(path);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    // ".mp3" and "..wav" are hidden names, not extensions.
    if (base.find_first_not_of('.') >= dot) return {};
    return base.substr(dot);
}

bool is_supported(std::string_view path) {
    const std::string_view ext = extension_of(path);
    if (ext.empty()) return false;
    const std::string lower = uni::to_lower(ext);
    return std::find(MEDIA_EXTENSIONS.begin(), MEDIA_EXTENSIONS.end(), lower) !=
           MEDIA_EXTENSIONS.end();
}

std::vector<std::string> sort_by_name(std::vector<std::string> paths) {
    struct Keyed {
        std::u32string key;
        std::string path;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(paths.size());
    for (std::string& p : paths)
        keyed.push_back({uni::decode_utf8(uni::to_lower(base_name(p))), std::move(p)});
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (Keyed& k : keyed) out.push_back(std::move(k.path));
    return out;
}

std::vector<std::string> without_repeats(const std::vector<std::string>& paths) {
    std::set<std::string_view> seen;
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& p : paths)
        if (seen.insert(p).second) out.push_back(p);
    return out;
}

BatchPlan plan_batch(const std::vector<std::string>& paths, int skipped) {
    BatchPlan plan;
    plan.unsupported = skipped;
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        if (is_supported(path))
            kept.push_back(path);
        else
            ++plan.unsupported;
    }
    plan.queue = sort_by_name(without_repeats(kept));
    return plan;
}

void RecordOrder::ended(size_t index, std::vector<ResultRecord> records,
                        std::vector<ResultRecord>& into) {
    if (index >= ended_.size() || ended_[index]) return;
    ended_[index] = true;
    if (index != next_) {
        waiting_.emplace(index, std::move(records));
        return;
    }
    for (ResultRecord& r : records) into.push_back(std::move(r));
    ++next_;
    while (next_ < ended_.size() && ended_[next_]) {
        const auto at = waiting_.find(next_);
        for (ResultRecord& r : at->second) into.push_back(std::move(r));
        waiting_.erase(at);
        ++next_;
    }
}

void RecordOrder::ended(size_t index, std::optional<ResultRecord> record,
                        std::vector<ResultRecord>& into) {
    std::vector<ResultRecord> records;
    if (record) records.push_back(std::move(*record));
    ended(index, std::move(records), into);
}

void RecordOrder::flush(std::vector<ResultRecord>& into) {
    for (auto& [index, records] : waiting_)
        for (ResultRecord& r : records) into.push_back(std::move(r));
    waiting_.clear();
    next_ = ended_.size();
}

std::optional<std::string_view> failure_label(FailureKind kind) {
    switch (kind) {
        case FailureKind::TooShort:
            return "Too short";
        case FailureKind::FileNotFound:
            return "File not found";
        case FailureKind::PermissionDenied:
            return "Permission denied";
        case FailureKind::FfmpegNotFound:
            return "ffmpeg not found";
        case FailureKind::FfmpegError:
            return "ffmpeg error";
        case FailureKind::NoAudio:
            return TEXT_NO_AUDIO;
        case FailureKind::Stopped:
            return "Stopped";
        case FailureKind::Other:
            break;
    }
    return std::nullopt;
}

std::string failure_record_text(const Failure& failure) {
    if (const std::optional<std::string_view> label = failure_label(failure.kind))
        return std::string(*label);
    return failure.text;
}

std::optional<ResultRecord> record_for(const std::string& path, const MeasurementResult& result) {
    if (result.stopped()) return std::nullopt;
    ResultRecord record;
    record.filename = track_file_name(base_name(path), result.track > 0 ? result.track_label : "");
    record.filepath = path;
    record.track = result.track;
    if (result.track > 0) record.track_label = result.track_label;
    if (result.failure) {
        record.error = failure_record_text(*result.failure);
        return record;
    }
    record.values = result.values;
    record.dual_mono = result.dual_mono;
    record.codec = result.codec;
    record.sample_rate = result.sample_rate;
    record.channel_layout = result.channel_layout;
    if (result.history) {
        record.max_momentary = result.history->max_momentary();
        record.max_short_term = result.history->max_short_term();
        record.length_seconds = result.history->duration();
    }
    return record;
}

std::vector<ResultRecord> records_for(const std::string& path, const MeasurementResult& result) {
    std::vector<ResultRecord> records;
    if (result.stopped()) return records;
    if (result.failure || result.tracks.empty()) {
        if (std::optional<ResultRecord> record = record_for(path, result))
            records.push_back(std::move(*record));
        return records;
    }
    records.reserve(result.tracks.size());
    for (const MeasurementResult& track : result.tracks)
        if (std::optional<ResultRecord> record = record_for(path, track))
            records.push_back(std::move(*record));
    return records;
}

std::string track_file_name(std::string_view base, std::string_view track_label) {
    std::string name(base);
    if (track_label.empty()) return name;
    name += TRACK_SEPARATOR;
    name += track_label;
    return name;
}

std::string_view file_word(long long count) {
    return count == 1 ? "file" : "files";
}

namespace {

std::string counted(long long n) {
    return std::to_string(n) + " " + std::string(file_word(n));
}

}  // namespace

std::string text_no_supported(int unsupported) {
    return "No supported files (skipped " + std::to_string(unsupported) + " unsupported " +
           std::string(file_word(unsupported)) + ")";
}

std::string text_processing_first(size_t total, int unsupported) {
    return "Processing " + counted(static_cast<long long>(total)) + " (skipped " +
           std::to_string(unsupported) + " unsupported " + std::string(file_word(unsupported)) +
           ")";
}

std::string text_processing(size_t position, size_t total, std::string_view filename) {
    return "Processing (" + std::to_string(position) + "/" + std::to_string(total) +
           "): " + std::string(filename);
}

std::string text_cancelled(size_t processed, size_t total) {
    const size_t skipped = total - processed;
    return "Cancelled: " + std::to_string(processed) + "/" + std::to_string(total) + " " +
           std::string(file_word(static_cast<long long>(processed))) + " processed, " +
           counted(static_cast<long long>(skipped)) + " skipped";
}

std::string text_completed(size_t total, int unsupported) {
    std::string text = "Completed: " + counted(static_cast<long long>(total));
    if (unsupported > 0) text += " (skipped " + std::to_string(unsupported) + " unsupported)";
    return text;
}

BatchEnd batch_end(size_t processed, size_t total, int unsupported) {
    if (processed == total) return {BatchEnd::Kind::Completed, text_completed(total, unsupported)};
    return {BatchEnd::Kind::Cancelled, text_cancelled(processed, total)};
}

BatchEnd batch_failed(size_t processed, size_t total, std::string_view reason) {
    return {BatchEnd::Kind::Failed, text_stopped(processed, total, reason)};
}

std::string text_stopped(size_t processed, size_t total, std::string_view reason) {
    return "Stopped: " + std::to_string(processed) + "/" + std::to_string(total) + " " +
           std::string(file_word(static_cast<long long>(processed))) +
           " processed (internal failure: " + std::string(reason) + ")";
}

}  // namespace quellaro
