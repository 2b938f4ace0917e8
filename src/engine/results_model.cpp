#include "engine/results_model.hpp"

#include <algorithm>

#include "engine/batch_rules.hpp"

namespace quellaro {

std::optional<ResultRecord> ResultRow::record() const {
    if (state != RowState::Measured && state != RowState::Failed) return std::nullopt;
    return record_for(path, *outcome);
}

std::string ResultRow::failure_text() const {
    if (!outcome || !outcome->failure) return {};
    // An empty text still has to say that something went wrong.
    return outcome->failure->text.empty() ? std::string("Error") : outcome->failure->text;
}

size_t ResultsModel::add_batch(const std::vector<std::string>& paths) {
    const size_t first = rows_.size();
    const int section = rows_.empty() ? 0 : rows_.back().section + 1;
    rows_.reserve(first + paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        ResultRow row;
        row.path = paths[i];
        row.batch_index = i;
        row.section = section;
        row.stripe = rows_.size() % 2 == 0 ? Stripe::Odd : Stripe::Even;
        rows_.push_back(std::move(row));
    }
    return first;
}

void ResultsModel::place(size_t first, int line) {
    for (size_t i = first; i < rows_.size(); ++i) rows_[i].line = line++;
}

void ResultsModel::started(size_t row) {
    if (row < rows_.size() && rows_[row].state == RowState::Waiting)
        rows_[row].state = RowState::Measuring;
}

const ResultRow& ResultsModel::ended(size_t row, MeasurementResult result) {
    ResultRow& r = rows_.at(row);
    if (result.failure) {
        result.values = {};
        result.history.reset();
        r.state = result.stopped() ? RowState::Stopped : RowState::Failed;
    } else {
        r.state = RowState::Measured;
    }
    r.outcome = std::move(result);
    return r;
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
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
        if (it->path == path) return &*it;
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
