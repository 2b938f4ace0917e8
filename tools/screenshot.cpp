// Puts the application on a real window, runs one batch per folder given,
// one after another as a user would, and saves a picture of the window.
//
//     quellaro_screenshot [--target KEY] [--graph NAME] OUT.png FOLDER...
//
// With --target, the rows are judged against that delivery target (for
// this run: no settings are read or written). With --graph, the row of the
// file named NAME is clicked open afterwards, and the pointer rests over its
// graph, so the picture shows the readout.
//
// Runs under an X server (scripts/screenshot starts Xvfb) and needs ffmpeg
// on PATH and ImageMagick's `import`.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/graph_panel.hpp"
#include "app/main_window.hpp"
#include "engine/targets.hpp"
#include "engine/text_rules.hpp"
#include "measure/process.hpp"

namespace {

std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quellaro;
    std::string graph_name, target_key;
    int first = 1;
    while (argc > first + 1 &&
           (std::string(argv[first]) == "--graph" || std::string(argv[first]) == "--target")) {
        (std::string(argv[first]) == "--graph" ? graph_name : target_key) = argv[first + 1];
        first += 2;
    }
    const Target* target = target_key.empty() ? nullptr : find_target(target_key);
    if (argc < first + 2 || (!target_key.empty() && !target)) {
        std::fprintf(stderr, "usage: %s [--target KEY] [--graph NAME] OUT.png FOLDER...\n",
                     argv[0]);
        return 2;
    }
    const char* out = argv[first];
    tk::Interp interp(argv[0]);
    load_dnd(interp);
    MainWindow app(interp, ".");
    if (target) app.target_bar().use_target_for_run(*target);
    interp.eval({"wm", "deiconify", "."});
    tk::pump_until([] { return false; }, 300);

    for (int i = first + 1; i < argc; ++i) {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
            files.push_back(utf8(entry.path()));
        app.process_files(files);
        if (!tk::pump_until([&] { return !app.view().batch.running(); }, 300000)) {
            std::fprintf(stderr, "the batch from %s did not finish\n", argv[i]);
            return 1;
        }
    }
    // Each batch scrolls its first row to the top; scroll back up, as a
    // user would, to show the whole table.
    interp.eval({app.view().result_text, "yview", "moveto", 0});
    interp.eval({"update"});
    tk::pump_until([] { return false; }, 500);

    if (!graph_name.empty()) {
        int line = 0;
        for (const ResultRow& row : app.results().rows())
            if (base_name(row.path) == graph_name) line = row.line;
        GraphPanel& panel = app.graph_panel();
        if (line == 0 || !panel.select_line(line, true)) {
            std::fprintf(stderr, "no row for %s\n", graph_name.c_str());
            return 1;
        }
        tk::pump_until([&] { return panel.plot().right > panel.plot().left + 100; }, 5000);
        interp.eval({"update"});
        const PlotArea& plot = panel.plot();
        const double x = plot.left + 0.62 * (plot.right - plot.left);
        interp.eval({"event", "generate", panel.canvas(), "<Motion>", "-x", static_cast<int>(x),
                     "-y", static_cast<int>((plot.top + plot.bottom) / 2)});
        interp.eval({"update"});
        tk::pump_until([] { return false; }, 300);
    }

    auto number = [&](const char* what) { return interp.call({"winfo", what, "."}); };
    const std::string crop =
        number("width") + "x" + number("height") + "+" + number("rootx") + "+" + number("rooty");
    const process::Outcome shot =
        process::run({"import", "-window", "root", "-crop", crop, "+repage", out});
    const auto* done = std::get_if<process::Finished>(&shot);
    if (!done || done->exit_status != 0) {
        std::fprintf(stderr, "import failed: %s\n",
                     done ? done->err.c_str() : std::get<process::Failed>(shot).message().c_str());
        return 1;
    }
    std::printf("%s\n", app.status_bar().status().c_str());
    return 0;
}
