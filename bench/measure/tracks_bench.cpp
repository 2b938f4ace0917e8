// A file of four audio tracks measured in one pass (analyze_audio: the
// measuring run that lists the tracks and ends there, then one decode with a
// meter per track) against four separate runs, one per track (each ffmpeg
// decodes the whole file again for its one track), on a generated Matroska
// file of four mono FLAC tracks. Wall and CPU time (the children's
// user + system) of each, interleaved so that both see the same machine.
//
//   bench_tracks [--repeat N] [--seconds S]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "measure/threads.hpp"

namespace {

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool run(const std::vector<std::string>& argv) {
    const quellaro::process::Outcome outcome = quellaro::process::run(argv);
    const auto* finished = std::get_if<quellaro::process::Finished>(&outcome);
    return finished && finished->exit_status == 0;
}

struct Figures {
    std::vector<double> wall, cpu;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    int seconds = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("quellaro-bench-tracks-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "four.mkv").string();
    std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    const char* frequencies[] = {"440", "660", "880", "1000"};
    for (const char* f : frequencies) {
        make.insert(make.end(), {"-f", "lavfi", "-i",
                                 std::string("aevalsrc=exprs=0.1*sin(2*PI*") + f +
                                     "*t):s=48000:d=" + std::to_string(seconds)});
    }
    for (const char* map : {"0", "1", "2", "3"}) make.insert(make.end(), {"-map", map});
    make.insert(make.end(), {"-c:a", "flac", file});
    if (!run(make)) {
        std::fprintf(stderr, "bench_tracks: ffmpeg could not make the file\n");
        return 1;
    }
    const std::string threads = std::to_string(quellaro::analysis_thread_count().threads);

    Figures one_pass, separate;
    for (int r = 0; r < repeat; ++r) {
        double cpu = children_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        const quellaro::MeasurementResult result = quellaro::analyze_audio(file);
        one_pass.wall.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        one_pass.cpu.push_back(children_cpu_seconds() - cpu);
        if (result.tracks.size() != 4) {
            std::fprintf(stderr, "bench_tracks: %zu tracks measured, not 4\n",
                         result.tracks.size());
            return 1;
        }

        cpu = children_cpu_seconds();
        start = std::chrono::steady_clock::now();
        for (int k = 0; k < 4; ++k) {
            // The one-track run, aimed at track K.
            if (!run({"ffmpeg", "-i", file, "-map", "0:a:" + std::to_string(k), "-map_metadata",
                      "-1", "-threads", threads, "-af", "ebur128=peak=true", "-f", "null", "-"})) {
                std::fprintf(stderr, "bench_tracks: a separate run failed\n");
                return 1;
            }
        }
        separate.wall.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        separate.cpu.push_back(children_cpu_seconds() - cpu);
    }
    std::filesystem::remove_all(dir);
    std::printf("four mono tracks of %d s (FLAC in Matroska), median of %d:\n", seconds, repeat);
    std::printf("  one pass (listing + one run, 4 meters): wall %.2f s, cpu %.2f s\n",
                median(one_pass.wall), median(one_pass.cpu));
    std::printf("  four separate runs (one meter each):    wall %.2f s, cpu %.2f s\n",
                median(separate.wall), median(separate.cpu));
    std::printf("  one pass / separate: wall %.2f, cpu %.2f\n",
                median(one_pass.wall) / median(separate.wall),
                median(one_pass.cpu) / median(separate.cpu));
    return 0;
}
