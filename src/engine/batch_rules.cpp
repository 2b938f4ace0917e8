#include "batch_rules.hpp"

#include <algorithm>
#include <set>

#include "paths.hpp"
#include "text_rules.hpp"
#include "unicode.hpp"

namespace quellaro {

std::string media_file_pattern() {
    std::string pattern;
    for (std::string_view ext : MEDIA_EXTENSIONS) {
        if (!pattern.empty()) pattern += ' ';
        pattern += '*';
        pattern += ext;
    }
    return pattern;
}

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

std::string trim_white_space(std::string_view text) {
    std::u32string cps = uni::decode_utf8(text);
    size_t begin = 0, end = cps.size();
    while (begin < end && uni::is_white_space(cps[begin])) ++begin;
    while (end > begin && uni::is_white_space(cps[end - 1])) --end;
    return uni::encode_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

bool is_fresh(std::string_view area_text, std::string_view guide_text) {
    const std::string shown = trim_white_space(area_text);
    return shown.empty() || shown == trim_white_space(guide_text);
}

std::optional<std::string_view> failure_label(FailureKind kind) {
    switch (kind) {
        case FailureKind::TooShort:
            return "Too short";
        case FailureKind::FileNotFound:
            return "File not found";
        case FailureKind::FfmpegNotFound:
            return "ffmpeg not found";
        case FailureKind::FfmpegError:
            return "ffmpeg error";
        case FailureKind::Stopped:
            return "Stopped";
        case FailureKind::Other:
            break;
    }
    return std::nullopt;
}

ErrorCell error_cell(const Failure& failure) {
    if (const std::optional<std::string_view> label = failure_label(failure.kind))
        return {"\t(" + std::string(*label) + ")", std::string(*label)};
    return {"\t(Error: " + failure.text + ")", failure.text};
}

std::optional<ResultRecord> record_for(const std::string& path, const MeasurementResult& result) {
    if (result.stopped()) return std::nullopt;
    ResultRecord record{base_name(path), path, {}, std::nullopt};
    if (result.failure)
        record.error = error_cell(*result.failure).record;
    else
        record.values = result.values;
    return record;
}

std::string format_value(std::optional<double> value) {
    if (!value) return "   N/A";
    std::string text = one_decimal(*value);
    if (text.size() < 6) text.insert(0, 6 - text.size(), ' ');
    return text;
}

std::string_view lufs_tag(std::optional<double> lufs) {
    if (!lufs) return "value_normal";
    return *lufs >= -24.0 && *lufs <= -14.0 ? "value_good" : "value_warn";
}

std::string_view tp_tag(std::optional<double> tp) {
    if (!tp) return "value_normal";
    return *tp <= -1.0 ? "value_good" : "value_warn";
}

std::string_view lra_tag(std::optional<double>) {
    return "value_normal";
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
