// The batch: choosing files, starting a batch, the worker that measures one
// file after another, its completion and Cancel.
#include <exception>
#include <thread>

#include "app.hpp"
#include "batch_rules.hpp"
#include "measurement.hpp"

namespace quellaro {

void AudioAnalyzerApp::select_files() {
    if (processing) return;
    std::vector<std::string> chosen = ask_open_files();
    if (chosen.empty()) return;
    process_files(chosen);
}

void AudioAnalyzerApp::process_files(const std::vector<std::string>& files) {
    if (processing) {
        set_status(TEXT_BUSY);
        return;
    }

    std::vector<std::string> kept;
    int unsupported = 0;
    for (const std::string& path : files) {
        if (is_supported(path))
            kept.push_back(path);
        else
            ++unsupported;
    }
    skipped_unsupported = unsupported;
    if (kept.empty()) {
        set_status(unsupported > 0 ? text_no_supported(unsupported) : std::string(TEXT_NO_FILES));
        return;
    }
    // Rows are addressed by path, so a repeated path would leave one of its
    // rows bare forever; it is measured once.
    kept = without_repeats(kept);

    processing = true;
    cancelled = false;
    // The worker of the last batch has posted its last step, so nothing
    // uses the old signal any more.
    stop_signal = std::make_unique<process::StopSignal>();
    set_button_state(select_btn, false);
    set_button_state(clear_btn, false);
    set_button_state(export_btn, false);
    set_button_state(cancel_btn, true);

    file_queue = sort_by_name(std::move(kept));
    file_lines.clear();
    file_bg_tags.clear();

    if (is_fresh(area_text(), guide_shown_text)) {
        tcl.eval({result_text, "delete", "1.0", "end"});
        show_header = true;
        data_row_count = 0;
        results_data.clear();
    } else {
        show_header = false;
    }

    tcl.post([this] { _setup_table_display(file_queue); });
    tcl.after(100, [this] {
        try {
            std::thread([this] { process_queue(); }).detach();
        } catch (const std::exception& e) {
            // No worker, so nothing else would ever unlock the controls.
            set_status(text_stopped(0, file_queue.size(), e.what()));
            _on_processing_complete();
        }
    });
}

void AudioAnalyzerApp::process_queue() {
    const size_t total = file_queue.size();
    size_t processed = 0;
    std::string closing;  // the completed text, once every file was handled
    std::string failure;  // the text of a failure of the worker itself
    try {
        if (!file_queue.empty()) {
            auto it = file_lines.find(file_queue.front());
            if (it != file_lines.end()) {
                const std::string index = std::to_string(it->second) + ".0";
                tcl.post([this, index] { tcl.eval({result_text, "yview", index}); });
            }
        }
        bool stopped = false;
        for (size_t i = 0; i < total; ++i) {
            if (cancelled) {
                update_status(text_cancelled(processed, total));
                stopped = true;
                break;
            }
            const std::string& path = file_queue[i];
            const std::string filename = base_name(path);
            update_status(i == 0 && skipped_unsupported > 0
                              ? text_processing_first(total, skipped_unsupported)
                              : text_processing(i + 1, total, filename));

            MeasureOptions options;
            options.stop = stop_signal.get();
            const MeasurementResult result = measure_file(path, options);
            if (result.stopped) {
                // Cancel ended this file's run: it counts as not processed,
                // its row stays bare and nothing is recorded.
                update_status(text_cancelled(processed, total));
                stopped = true;
                break;
            }
            ResultRecord record{filename,     path,         std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt};
            if (result.error) {
                ErrorCell shown = classify_error(*result.error);
                insert_error_at_line(path, shown.cell, "error");
                record.error = std::move(shown.record);
            } else {
                insert_at_line(path, format_value(result.integrated_lufs),
                               std::string(lufs_tag(result.integrated_lufs)),
                               format_value(result.true_peak),
                               std::string(tp_tag(result.true_peak)), format_value(result.lra),
                               std::string(lra_tag(result.lra)));
                record.lufs = result.integrated_lufs;
                record.tp = result.true_peak;
                record.lra = result.lra;
            }
            results_data.push_back(std::move(record));
            ++processed;
        }
        // Also when Cancel came while the last file was measured: every file
        // was handled, so the batch did complete.
        if (!stopped) {
            closing = text_completed(total, skipped_unsupported);
            update_status(closing);
        }
    } catch (const std::exception& e) {
        failure = text_stopped(processed, total, e.what());
    } catch (...) {
        failure = text_stopped(processed, total, "unknown failure");
    }
    // The last act: nothing of this object is touched after this post.
    for (;;) {
        try {
            tcl.post([this, closing, failure] {
                if (!failure.empty()) {
                    set_status(failure);
                } else if (!closing.empty() && status() == TEXT_CANCELLING) {
                    // Cancel was pressed after the closing text had run; the
                    // batch is over, so the bar says how it ended.
                    set_status(closing);
                }
                _on_processing_complete();
            });
            return;
        } catch (...) {
            // Out of memory while posting: without this step the controls
            // would stay locked for good, so try again.
            std::this_thread::yield();
        }
    }
}

void AudioAnalyzerApp::_on_processing_complete() {
    processing = false;
    set_button_state(select_btn, true);
    set_button_state(clear_btn, true);
    set_button_state(cancel_btn, false);
    if (!results_data.empty()) set_button_state(export_btn, true);
    skipped_unsupported = 0;
}

void AudioAnalyzerApp::cancel_processing() {
    cancelled = true;
    stop_signal->stop();
    set_button_state(cancel_btn, false);
    set_status(TEXT_CANCELLING);
}

}  // namespace quellaro
