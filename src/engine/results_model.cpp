#include "engine/results_model.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "engine/batch_rules.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

std::optional<ResultRecord> ResultRow::record() const {
    if (state != RowState::Measured && state != RowState::Failed) return std::nullopt;
    std::optional<ResultRecord> made = record_for(path, *outcome);
    if (made) made->correction = correction;
    return made;
}

std::string ResultRow::failure_text() const {
    if (!outcome || !outcome->failure) return {};
    // An empty text still has to say that something went wrong.
    return outcome->failure->text.empty() ? std::string("Error") : outcome->failure->text;
}

std::string ResultRow::name() const {
    return track_file_name(base_name(path), outcome ? outcome->track_label : std::string());
}

std::string ResultRow::shown_name() const {
    if (track() == 0) return shorten_name(base_name(path));
    return shorten_track_name(base_name(path), outcome->track_label);
}

size_t ResultsModel::add_batch(const std::vector<std::string>& paths) {
    const size_t first = rows_.size();
    const int section = rows_.empty() ? 0 : rows_.back().section + 1;
    Stripe stripe =
        rows_.empty() || rows_.back().stripe == Stripe::Even ? Stripe::Odd : Stripe::Even;
    rows_.reserve(first + paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        ResultRow row;
        row.path = paths[i];
        row.batch_index = i;
        row.section = section;
        row.stripe = stripe;
        stripe = stripe == Stripe::Odd ? Stripe::Even : Stripe::Odd;
        rows_.push_back(std::move(row));
    }
    batch_first_ = first;
    return first;
}

size_t ResultsModel::index_of(size_t row) const {
    // Rows of earlier batches never grow once their batch is over.
    if (row < batch_first_) return row;
    const size_t wanted = row - batch_first_;
    const auto first = rows_.begin() + static_cast<std::ptrdiff_t>(batch_first_);
    // Within a batch the rows rise with their file's place.
    const auto it = std::lower_bound(
        first, rows_.end(), wanted, [](const ResultRow& r, size_t i) { return r.batch_index < i; });
    if (it == rows_.end() || it->batch_index != wanted) return rows_.size();
    return static_cast<size_t>(it - rows_.begin());
}

FileRows ResultsModel::file_rows(size_t row) const {
    const size_t first = index_of(row);
    if (first >= rows_.size()) return {first, 0};
    size_t last = first + 1;
    while (last < rows_.size() && rows_[last].batch_index == rows_[first].batch_index &&
           rows_[last].section == rows_[first].section)
        ++last;
    return {first, last - first};
}

FileRows ResultsModel::file_at(size_t index) const {
    if (index >= rows_.size()) return {index, 0};
    const auto same_file = [&](size_t i) {
        return rows_[i].section == rows_[index].section &&
               rows_[i].batch_index == rows_[index].batch_index;
    };
    size_t first = index;
    while (first > 0 && same_file(first - 1)) --first;
    size_t last = index + 1;
    while (last < rows_.size() && same_file(last)) ++last;
    return {first, last - first};
}

void ResultsModel::place(size_t first, int line) {
    for (size_t i = first; i < rows_.size(); ++i) rows_[i].line = line++;
}

void ResultsModel::started(size_t row) {
    row = index_of(row);
    if (row < rows_.size() && rows_[row].state == RowState::Waiting)
        rows_[row].state = RowState::Measuring;
}

namespace {

void settle(ResultRow& r, MeasurementResult result) {
    if (result.failure) {
        result.values = {};
        result.history.reset();
        result.tracks.clear();
        r.state = result.stopped() ? RowState::Stopped : RowState::Failed;
    } else {
        r.state = RowState::Measured;
    }
    r.outcome = std::move(result);
}

}  // namespace

const ResultRow& ResultsModel::ended(size_t row, MeasurementResult result) {
    const size_t at = index_of(row);
    if (at >= rows_.size()) throw std::out_of_range("ResultsModel::ended: no such file");
    if (result.failure || result.tracks.empty()) {
        settle(rows_[at], std::move(result));
        return rows_[at];
    }
    std::vector<MeasurementResult> tracks = std::move(result.tracks);
    const ResultRow file = rows_[at];
    const size_t added = tracks.size() - 1;
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at + 1), added, file);
    for (size_t k = 0; k < tracks.size(); ++k) {
        ResultRow& r = rows_[at + k];
        tracks[k].tracks.clear();
        settle(r, std::move(tracks[k]));
        if (file.line > 0) r.line = file.line + static_cast<int>(k);
    }
    if (file.line > 0)
        for (size_t i = at + tracks.size(); i < rows_.size(); ++i)
            if (rows_[i].line > 0) rows_[i].line += static_cast<int>(added);
    return rows_[at];
}

bool ResultsModel::set_corrections(size_t first, std::string_view path,
                                   const std::vector<CorrectionRecord>& tracks,
                                   const std::string& target_name) {
    if (first >= rows_.size() || rows_[first].path != path) return false;
    const FileRows file = file_at(first);
    if (file.first != first || file.count != tracks.size()) return false;
    for (size_t k = 0; k < tracks.size(); ++k) {
        rows_[first + k].correction = tracks[k];
        rows_[first + k].correction_target = target_name;
    }
    return true;
}

void ResultsModel::batch_over() {
    for (ResultRow& r : rows_)
        if (r.state == RowState::Waiting || r.state == RowState::Measuring)
            r.state = RowState::NotMeasured;
}

std::optional<size_t> ResultsModel::at_line(int line) const {
    // Rows are written in order and the table only grows at its end, so
    // lines rise with the rows.
    auto it = std::lower_bound(rows_.begin(), rows_.end(), line,
                               [](const ResultRow& r, int l) { return r.line < l; });
    if (it == rows_.end() || it->line != line || line <= 0) return std::nullopt;
    return static_cast<size_t>(it - rows_.begin());
}

const ResultRow* ResultsModel::find(std::string_view path) const {
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
        if (it->path != path) continue;
        // Back to the file's first track.
        auto first = it;
        while (std::next(first) != rows_.rend() && std::next(first)->path == path &&
               std::next(first)->section == it->section &&
               std::next(first)->batch_index == it->batch_index)
            ++first;
        return &*first;
    }
    return nullptr;
}

std::vector<ResultRecord> ResultsModel::records() const {
    std::vector<ResultRecord> out;
    for (const ResultRow& r : rows_)
        if (std::optional<ResultRecord> record = r.record()) out.push_back(std::move(*record));
    return out;
}

bool ResultsModel::has_records() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const ResultRow& r) {
        return r.state == RowState::Measured || r.state == RowState::Failed;
    });
}

}  // namespace quellaro
