// The report and the JSON Lines of a large batch, from a fake meter's
// records: the size of each and the time to write it, and with --browser
// the time headless Chromium takes to load the report.
//
//   bench_report [--records N]... [--browser] [--keep DIR]
//
// Default: 1,000 and 100,000 records. One record in ten fails (too loud),
// one in fifty is not measured, every fortieth file has two tracks; each
// measured track keeps a history of a 3-minute file (1,800 meter frames).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/json_lines.hpp"
#include "engine/records.hpp"
#include "engine/report_html.hpp"
#include "engine/targets.hpp"
#include "measure/loudness_history.hpp"
#include "measure/process.hpp"

namespace {

using namespace quellaro;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<const LoudnessHistory> fake_history(double level, unsigned seed) {
    auto history = std::make_shared<LoudnessHistory>();
    for (int frame = 1; frame <= 1800; ++frame) {
        const double t = frame * LoudnessHistory::FRAME_SECONDS;
        const double wobble = 3.0 * std::sin(t / 7.0 + seed);
        history->add_frame(t, level + wobble, t >= 3.0 ? level + wobble / 2 : std::nan(""),
                           level + 8);
    }
    history->shrink_to_fit();
    return history;
}

ReportInput fake_batch(size_t count) {
    ReportInput input;
    input.target = *find_target("ebu-r128");
    input.program_version = "quellaro-scan bench";
    input.ffmpeg_version = "fake";
    input.written_at = report_time_now();
    // A handful of histories shared by many records, as memory allows.
    std::vector<std::shared_ptr<const LoudnessHistory>> shapes;
    for (unsigned k = 0; k < 16; ++k) shapes.push_back(fake_history(-23.0 + (k % 3), k));
    for (size_t i = 0; input.records.size() < count; ++i) {
        const std::string name = "track " + std::to_string(i) + ".flac";
        const std::string path = "/archive/disc " + std::to_string(i / 20) + "/" + name;
        const int tracks = i % 40 == 39 ? 2 : 1;
        for (int k = 1; k <= tracks && input.records.size() < count; ++k) {
            ResultRecord r;
            r.filepath = path;
            r.filename = tracks > 1 ? name + " · " + std::to_string(k) + "/2 stereo" : name;
            if (tracks > 1) {
                r.track = k;
                r.track_label = std::to_string(k) + "/2 stereo";
            }
            if (i % 50 == 49) {
                r.error = "Too short";
                input.histories.push_back(nullptr);
            } else {
                const double level = i % 10 == 9 ? -19.0 : -23.0 + 0.1 * static_cast<double>(i % 5);
                r.values = {level, level + 8, 4.0};
                r.max_momentary = level + 3;
                r.max_short_term = level + 1.5;
                r.length_seconds = 180.0;
                r.codec = "flac";
                r.sample_rate = 48000;
                r.channel_layout = "stereo";
                input.histories.push_back(shapes[i % shapes.size()]);
            }
            input.records.push_back(std::move(r));
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> counts;
    bool browser = false;
    std::filesystem::path keep = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--records" && i + 1 < argc) {
            counts.push_back(std::stoul(argv[++i]));
        } else if (arg == "--browser") {
            browser = true;
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_report [--records N]... [--browser] [--keep DIR]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1000, 100000};
    for (const size_t count : counts) {
        const ReportInput input = fake_batch(count);
        auto start = Clock::now();
        const std::string html = report_html_text(input);
        const double html_time = seconds_since(start);
        start = Clock::now();
        const std::string lines = json_lines_text(input.records, input.target);
        const double json_time = seconds_since(start);
        std::printf("%zu records: report %.1f MB in %.3f s, JSON Lines %.1f MB in %.3f s\n", count,
                    static_cast<double>(html.size()) / 1e6, html_time,
                    static_cast<double>(lines.size()) / 1e6, json_time);
        const std::filesystem::path file =
            keep / ("bench-report-" + std::to_string(count) + ".html");
        std::ofstream(file, std::ios::binary) << html;
        if (!browser) continue;
        const std::filesystem::path profile = keep / "bench-report-profile";
        start = Clock::now();
        process::Outcome outcome = process::run(
            {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile.string(), "--dump-dom",
             "file://" + std::filesystem::absolute(file).string()},
            {.keep_stdout = true});
        const double load_time = seconds_since(start);
        const auto* finished = std::get_if<process::Finished>(&outcome);
        std::printf("  Chromium loads it and gives its DOM (%.1f MB) in %.1f s%s\n",
                    finished ? static_cast<double>(finished->out.size()) / 1e6 : 0.0, load_time,
                    finished && finished->exit_status == 0 ? "" : " (failed)");
    }
    return 0;
}
