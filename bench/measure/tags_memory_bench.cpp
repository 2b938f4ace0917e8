// The memory a measurement adds for a file whose tags ffmpeg prints as 20 MB
// of lines before it decodes anything, against the same file without them,
// with the real ffmpeg: a file of one track (its one run), of two tracks (the
// run that lists them, then the run with a meter per track) and a video
// without audio (the measuring run fails, the header probe tells why). Goal:
// within 10 MB of the plain file's.
//
//   bench_tags_memory [--megabytes N] [--repeat R]
//
// Prints, per file, the most heap in use during analyze_audio above what was
// in use before it (median of R), and its wall time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "support/counting_heap.hpp"

namespace {

namespace fs = std::filesystem;

bool run(const std::vector<std::string>& argv) {
    const quellaro::process::Outcome outcome = quellaro::process::run(argv);
    const auto* finished = std::get_if<quellaro::process::Finished>(&outcome);
    return finished && finished->exit_status == 0;
}

double mb(size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Lines of 200 bytes broken inside the values, since ffmpeg prints at most
// 255 bytes of each line of a value; about `megabytes` of them in all.
void write_tags(const fs::path& path, int megabytes) {
    std::ofstream out(path, std::ios::binary);
    out << ";FFMETADATA1\n";
    const std::string line(200, 'v');
    const int keys = megabytes * 5;
    for (int key = 0; key < keys; ++key) {
        out << "key" << key << '=';
        for (int k = 0; k < 1000; ++k) out << line << "\\\n";
        out << "end\n";
    }
}

struct File {
    const char* what;
    std::string plain, tagged;
};

}  // namespace

int main(int argc, char** argv) {
    int megabytes = 20, repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
    }
    const fs::path dir = fs::temp_directory_path() / ("quellaro-tags-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path tags = dir / "tags.txt";
    write_tags(tags, megabytes);

    const std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    auto source = [](const std::string& graph) {
        return std::vector<std::string>{"-f", "lavfi", "-i", graph};
    };
    const std::string tone = "aevalsrc=exprs=0.1*sin(2*PI*1000*t):s=48000:d=10";
    const std::string video = "testsrc=s=64x48:r=10:d=10";
    struct Recipe {
        const char* what;
        std::vector<std::vector<std::string>> sources;
        std::vector<std::string> codecs;
        const char* extension;
    };
    const Recipe recipes[] = {
        {"one track", {source(tone)}, {"-c:a", "flac"}, "mka"},
        {"two tracks", {source(tone), source(tone)}, {"-c:a", "flac"}, "mka"},
        {"video without audio", {source(video)}, {"-c:v", "mpeg4"}, "mkv"},
    };
    std::vector<File> files;
    for (const Recipe& r : recipes) {
        File f{r.what, (dir / (std::string(r.what) + "." + r.extension)).string(),
               (dir / (std::string(r.what) + " tagged." + r.extension)).string()};
        for (const bool tagged : {false, true}) {
            std::vector<std::string> args = make;
            for (const auto& s : r.sources) args.insert(args.end(), s.begin(), s.end());
            if (tagged) args.insert(args.end(), {"-i", tags.string()});
            for (size_t k = 0; k < r.sources.size(); ++k)
                args.insert(args.end(), {"-map", std::to_string(k)});
            if (tagged)
                args.insert(args.end(), {"-map_metadata", std::to_string(r.sources.size())});
            args.insert(args.end(), r.codecs.begin(), r.codecs.end());
            args.push_back(tagged ? f.tagged : f.plain);
            if (!run(args)) {
                std::fprintf(stderr, "bench_tags_memory: ffmpeg could not make %s\n", r.what);
                return 1;
            }
        }
        files.push_back(f);
    }
    // What ffmpeg prints of the tags, once.
    {
        const quellaro::process::Outcome outcome =
            quellaro::process::run({"ffmpeg", "-hide_banner", "-i", files[0].tagged});
        if (const auto* finished = std::get_if<quellaro::process::Finished>(&outcome))
            std::printf("ffmpeg prints %.1f MB for the tagged file's header\n",
                        mb(finished->err.size()));
    }
    std::printf("heap added by analyze_audio at its peak, median of %d:\n", repeat);
    bool met = true;
    for (const File& f : files) {
        double peak[2] = {}, wall[2] = {};
        for (int tagged = 0; tagged < 2; ++tagged) {
            std::vector<double> peaks, walls;
            for (int r = 0; r < repeat; ++r) {
                const size_t before = heap::in_use;
                heap::reset_peak();
                const auto t0 = std::chrono::steady_clock::now();
                const quellaro::MeasurementResult result =
                    quellaro::analyze_audio(tagged ? f.tagged : f.plain);
                walls.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                peaks.push_back(mb(heap::peak - before));
                if (result.failure && r == 0 && tagged)
                    std::printf("  (%s: %s)\n", f.what, result.failure->text.c_str());
            }
            peak[tagged] = median(peaks);
            wall[tagged] = median(walls);
        }
        const double more = peak[1] - peak[0];
        met = met && more <= 10.0;
        std::printf("  %-20s plain %8.1f KB (%.2f s), %d MB of tags %8.1f KB (%.2f s): %+.1f KB\n",
                    f.what, peak[0] * 1024, wall[0], megabytes, peak[1] * 1024, wall[1],
                    more * 1024);
    }
    std::printf("goal: within 10 MB of the plain file: %s\n", met ? "met" : "MISSED");
    fs::remove_all(dir);
    return 0;
}
