// Export CSV: the collected records to a file the user names.
#include <algorithm>
#include <exception>

#include "app/main_window.hpp"
#include "engine/csv.hpp"
#include "engine/csv_output.hpp"

namespace quellaro {

void MainWindow::export_csv() {
    if (!results_.has_records()) return;
    try {
        // The save dialog runs a nested event loop, and a drop can start a
        // batch meanwhile (the dialog's grab does not stop drops), whose
        // rows would then end while we wait. The records as they stood at
        // the press are the ones exported.
        const std::vector<ResultRecord> records = results_.records();
        const std::string path = ask_save_file(default_export_name(local_time_now()));
        if (path.empty()) return;
        // The kind the dialog's file type chose: the plain file unless it
        // asked for the verdicts.
        std::optional<std::string> failure;
        if (tcl.get_var(EXPORT_TYPE_VAR) == EXPORT_TYPE_VERDICTS) {
            // The correction's columns once any row was corrected.
            const bool corrections =
                std::any_of(records.begin(), records.end(),
                            [](const ResultRecord& r) { return r.correction.has_value(); });
            failure = write_csv_text(
                path, csv_text_with_verdicts(records, target_bar_->target(), corrections),
                WriteMode::never_wait);
        } else {
            failure = write_csv(path, records, WriteMode::never_wait);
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
