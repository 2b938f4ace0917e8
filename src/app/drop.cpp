// Drops onto the results area: loading tkdnd (or, on Windows, OLE's drop
// target), registering the target, and turning a drop into a batch.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "app/main_window.hpp"
#include "app/tcl_text.hpp"
#include "engine/batch_rules.hpp"
#include "engine/drop_parse.hpp"

#ifdef _WIN32
#include "app/win_drop.hpp"
#include "app/windows_window.hpp"
#endif

namespace quellaro {

namespace {

// Set by load_dnd alone.
bool dnd_was_loaded = false;

// Releases before 2.9 need help from the program on X11: they decode the
// escapes of file URIs byte by byte, and they hand a drop to the top-level's
// direct child under the pointer rather than to the widget registered there.
// Decided once, when load_dnd finds the release.
bool loaded_dnd_is_legacy = false;

bool dnd_is_legacy() {
    return dnd_was_loaded && loaded_dnd_is_legacy;
}

bool names_file_or_folder(const std::string& path) {
    return is_directory_path(path) || is_regular_file_path(path);
}

#ifndef _WIN32
// tkdnd: drops everywhere but on Windows.
bool legacy_dnd_release(tk::Interp& tcl, const std::string& version) {
    if (version.empty()) return false;
    try {
        return tcl.call({"tk", "windowingsystem"}) == "x11" &&
               std::stoi(tcl.call({"package", "vcompare", version, "2.9"})) < 0;
    } catch (...) {
        return false;
    }
}

// tkdnd fills a binding script's % codes with string map before running it,
// so the script is a command name of ours (no % in it) and the code alone.
std::string drop_script(const std::string& command, std::string_view codes) {
    return command + " " + std::string(codes);
}

void set_result(tk::Interp& tcl, const char* text) {
    Tcl_SetObjResult(tcl.raw(), Tcl_NewStringObj(text, -1));
}

std::string arg(tk::Args args, size_t i) {
    return i < args.size() ? tk::Obj(args[i]).str() : std::string();
}

void register_drop_targets(MainWindow& app, tk::Interp& tcl, tk::Commands& commands,
                           const std::string& result_text) {
    const tk::Obj files_only = tk::Obj::list({"DND_Files"});
    tcl.eval({"tkdnd::drop_target", "register", result_text, files_only});

    // Nothing may escape to tkdnd: a Tcl error there would surface as a
    // dialog. The answer "copy" tells the source the data was taken, and
    // never invites it to delete its files.
    auto deliver = [&app](const std::string& payload) {
        try {
            app.on_drop(payload);
        } catch (...) {
        }
    };
    const std::string drop_cmd = commands.add("drop", [&tcl, deliver](tk::Args args) {
        deliver(arg(args, 0));
        set_result(tcl, "copy");
    });
    tcl.eval({"bind", result_text, "<<Drop>>", drop_script(drop_cmd, "%D")});

    if (!dnd_is_legacy()) return;

    // The older release offers the drop to the top-level's direct child that
    // holds the results area. That child takes it on the area's behalf,
    // accepting only while the pointer is over the area, so the layout
    // stays as it is and the rest of the window refuses drops.
    const std::string top = tcl.call({"winfo", "toplevel", result_text});
    std::string host = result_text;
    for (;;) {
        const std::string parent = tcl.call({"winfo", "parent", host});
        if (parent.empty() || parent == top) break;
        host = parent;
    }
    if (host == result_text) return;

    auto over_area = std::make_shared<bool>(false);
    const std::string position_cmd =
        commands.add("drop_position", [&tcl, result_text, over_area](tk::Args args) {
            bool inside = false;
            try {
                const int x = std::stoi(arg(args, 0));
                const int y = std::stoi(arg(args, 1));
                const int left = std::stoi(tcl.call({"winfo", "rootx", result_text}));
                const int top_edge = std::stoi(tcl.call({"winfo", "rooty", result_text}));
                const int width = std::stoi(tcl.call({"winfo", "width", result_text}));
                const int height = std::stoi(tcl.call({"winfo", "height", result_text}));
                inside = tcl.call({"winfo", "viewable", result_text}) == "1" && x >= left &&
                         x < left + width && y >= top_edge && y < top_edge + height;
            } catch (...) {
                inside = false;
            }
            *over_area = inside;
            set_result(tcl, inside ? "copy" : "refuse_drop");
        });
    const std::string leave_cmd =
        commands.add("drop_leave", [over_area](tk::Args) { *over_area = false; });
    const std::string forward_cmd =
        commands.add("drop_forward", [&tcl, over_area, deliver](tk::Args args) {
            if (!*over_area) {
                set_result(tcl, "refuse_drop");
                return;
            }
            *over_area = false;
            deliver(arg(args, 0));
            set_result(tcl, "copy");
        });
    tcl.eval({"tkdnd::drop_target", "register", host, files_only});
    tcl.eval({"bind", host, "<<DropPosition>>", drop_script(position_cmd, "%X %Y")});
    tcl.eval({"bind", host, "<<DropLeave>>", leave_cmd});
    tcl.eval({"bind", host, "<<Drop>>", drop_script(forward_cmd, "%D")});
}

#else
// Tk gives every widget a window of its own on Windows, and "winfo id"
// names it: the HWND, in hexadecimal.
HWND__* native_window(tk::Interp& tcl, const std::string& widget) {
    const std::uintptr_t value = native_handle(tcl.call({"winfo", "id", widget}));
    if (value == 0) throw std::runtime_error("no native window for " + widget);
    return reinterpret_cast<HWND__*>(value);
}
#endif

}  // namespace

bool load_dnd(tk::Interp& interp) {
#ifdef _WIN32
    // Windows has drops of its own (OLE), which need no package; tkdnd is
    // not loaded beside them, as both would claim the same window.
    (void)interp;
    loaded_dnd_is_legacy = false;
    dnd_was_loaded = true;
#else
    std::string version;
    dnd_was_loaded = interp.require_package("tkdnd", &version);
    loaded_dnd_is_legacy = dnd_was_loaded && legacy_dnd_release(interp, version);
#endif
    return dnd_was_loaded;
}

bool dnd_loaded() {
    return dnd_was_loaded;
}

void MainWindow::setup_dnd() {
    try {
#ifdef _WIN32
        // The drop arrives inside the drag source's own call, which holds
        // Explorer until it returns: the paths are only queued there, and
        // the batch starts from Tcl's event loop on this same thread.
        drop_target_ = std::make_shared<WinDropTarget>(
            native_window(tcl, table_->widgets().text), [this](std::vector<std::string> paths) {
                ui_.post([this, paths = std::move(paths)] { on_dropped_paths(paths); });
            });
#else
        register_drop_targets(*this, tcl, commands_, table_->widgets().text);
#endif
    } catch (...) {
        // The target was refused: the window still measures files chosen
        // with Select Files, so it stays up without drops.
    }
}

void MainWindow::on_drop(const std::string& payload) {
    if (refuse_drop_while_busy()) return;
    const std::vector<std::string> tokens =
        takes_drops_ && dnd_is_legacy()
            ? mojibake_drop_paths(payload, tk::canonical_list_elements, names_file_or_folder)
            : drop_paths(payload, tk::canonical_list_elements);
    open_paths(tokens);
}

void MainWindow::on_dropped_paths(const std::vector<std::string>& paths) {
    if (refuse_drop_while_busy()) return;
    open_paths(paths);
}

bool MainWindow::refuse_drop_while_busy() {
    if (!batch_.running() && !correction_.running) return false;
    status_bar_->set_status("Processing... Please wait (drop ignored)");
    ui_.after(2000, [this] { restore_processing_status(); });
    return true;
}

void MainWindow::open_paths(const std::vector<std::string>& paths) {
    const DroppedFiles dropped = collect_dropped_files(paths);
    if (!dropped.files.empty() || dropped.skipped_entries > 0)
        process_files(dropped.files, dropped.skipped_entries);
    // Shown last, so the reason is on screen whether or not a batch started.
    if (!dropped.unreadable_folders.empty())
        status_bar_->set_status(unreadable_folders_text(dropped.unreadable_folders));
}

void MainWindow::restore_processing_status() {
    if (correction_.running) {
        status_bar_->set_status(correction_.last_status);
        return;
    }
    const BatchController::State& batch = batch_.state();
    if (!batch.running || batch.queue.empty()) return;
    // Several files may be running; the one that started last is the news.
    status_bar_->set_status(batch.last_progress_text.empty() ? std::string("Processing...")
                                                             : batch.last_progress_text);
}

}  // namespace quellaro
