// Export: the collected records to a file the user names, as the plain CSV,
// the CSV with verdicts or the HTML report, by the save dialog's file type.
#include <algorithm>
#include <exception>
#include <memory>

#include "app/main_window.hpp"
#include "engine/command_line.hpp"
#include "engine/csv.hpp"
#include "engine/csv_output.hpp"
#include "engine/report_html.hpp"

namespace quellaro {

namespace {

// The table's records in its order, each with the loudness history its row
// kept.
struct ShownRecords {
    std::vector<ResultRecord> records;
    std::vector<std::shared_ptr<const LoudnessHistory>> histories;
};

ShownRecords shown_records(const ResultsModel& model) {
    ShownRecords shown;
    for (const ResultRow& row : model.rows()) {
        std::optional<ResultRecord> record = row.record();
        if (!record) continue;
        shown.records.push_back(std::move(*record));
        shown.histories.push_back(row.outcome ? row.outcome->history : nullptr);
    }
    return shown;
}

}  // namespace

void MainWindow::export_csv() {
    if (!results_.has_records()) return;
    try {
        // The save dialog runs a nested event loop, and a drop can start a
        // batch meanwhile (the dialog's grab does not stop drops), whose
        // rows would then end while we wait. The records as they stood at
        // the press are the ones exported, and the target and dual mono
        // they were shown with.
        ShownRecords shown = shown_records(results_);
        const Target target = target_bar_->target();
        const bool dual_mono = batch_.dual_mono();
        const std::string path = ask_save_file(default_export_name(local_time_now()));
        if (path.empty()) return;
        // The kind the dialog's file type chose: the plain file unless it
        // asked for the verdicts or the report.
        const std::string type = tcl.get_var(EXPORT_TYPE_VAR);
        std::optional<std::string> failure;
        if (type == EXPORT_TYPE_REPORT) {
            ReportInput input;
            input.records = std::move(shown.records);
            input.histories = std::move(shown.histories);
            input.target = target;
            input.dual_mono = dual_mono;
            input.program_version = version_text("quellaro");
            // Asked once a window: the first report waits a moment for the
            // tool (longer under Wine), the later ones not at all. Unknown
            // is asked again, as ffmpeg may have been put in place since.
            if (ffmpeg_version_.empty()) ffmpeg_version_ = ffmpeg_version();
            input.ffmpeg_version = ffmpeg_version_;
            input.written_at = report_time_now();
            failure = write_csv_text(path, report_html_text(input), WriteMode::never_wait);
        } else if (type == EXPORT_TYPE_VERDICTS) {
            // The correction's columns once any row was corrected.
            const bool corrections =
                std::any_of(shown.records.begin(), shown.records.end(),
                            [](const ResultRecord& r) { return r.correction.has_value(); });
            failure =
                write_csv_text(path, csv_text_with_verdicts(shown.records, target, corrections),
                               WriteMode::never_wait);
        } else {
            failure = write_csv(path, shown.records, WriteMode::never_wait);
        }
        if (failure)
            status_bar_->set_status("Export failed: " + *failure);
        else
            status_bar_->set_status("Exported: " + path);
    } catch (const std::exception& e) {
        // Failures end in the status bar, never in a dialog or a crash.
        status_bar_->set_status(std::string("Export failed: ") + e.what());
    }
}

}  // namespace quellaro
