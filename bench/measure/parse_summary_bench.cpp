// The summary parse on the diagnostic text of a 74-minute file: time, and
// heap in use against the text's size.
//
//   bench_parse_summary [--from FILE] [--repeat N]
//
// Without --from the text is built in the shape ffmpeg 5.1 prints for
// `-af ebur128=peak=true`: the banner, a per-frame line every 100 ms (44,400
// of them), progress lines, then the summary. --from reads a captured text
// instead (for instance `ffmpeg ... 2> file`).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "measure/measurement.hpp"
#include "measure/process.hpp"
#include "support/counting_heap.hpp"

namespace {

std::string build_text() {
    std::string text =
        "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
        "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
        "  configuration: --prefix=/usr --extra-version=0+deb12u1 --toolchain=hardened "
        "--libdir=/usr/lib/x86_64-linux-gnu --enable-gpl --enable-shared\n"
        "  libavutil      57. 28.100 / 57. 28.100\n"
        "Input #0, wav, from 'long programme.wav':\n"
        "  Duration: 01:14:00.00, bitrate: 1536 kb/s\n"
        "  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 48000 Hz, stereo, s16, "
        "1536 kb/s\n"
        "Stream mapping:\n  Stream #0:0 -> #0:0 (pcm_s16le (native) -> pcm_s16le (native))\n"
        "Output #0, null, to 'pipe:':\n";
    char line[512];
    const int frames = 74 * 60 * 10;
    for (int i = 1; i <= frames; ++i) {
        const double t = i * 0.1 - 0.0000208;
        const double m = -23.0 + 6.0 * std::sin(i * 0.01);
        const double s = -23.0 + 3.0 * std::sin(i * 0.003);
        const double in = i < 4 ? -70.0 : -23.0 + 0.5 * std::sin(i * 0.0001);
        const double lra = std::min(12.0, i * 0.001);
        const double ftpk = -3.0 - std::fabs(std::sin(i * 0.07)) * 10;
        std::snprintf(line, sizeof line,
                      "[Parsed_ebur128_0 @ 0x55cc08010c40] t: %-10g TARGET:-23 LUFS    M:%6.1f "
                      "S:%6.1f     I:%6.1f LUFS       LRA:%6.1f LU  FTPK:%6.1f %5.1f dBFS  "
                      "TPK:%6.1f %5.1f dBFS\n",
                      t, m, s, in, lra, ftpk, ftpk - 0.3, -1.0, -1.2);
        text += line;
        if (i % 5 == 0) {
            std::snprintf(line, sizeof line,
                          "size=N/A time=%02d:%02d:%05.2f bitrate=N/A speed= 250x    \r", i / 36000,
                          i / 600 % 60, i % 600 / 10.0);
            text += line;
        }
    }
    text +=
        "video:0kB audio:832500kB subtitle:0kB other streams:0kB global headers:0kB muxing "
        "overhead: unknown\n"
        "[Parsed_ebur128_0 @ 0x55cc08010c40] Summary:\n\n"
        "  Integrated loudness:\n    I:         -23.0 LUFS\n    Threshold: -33.0 LUFS\n\n"
        "  Loudness range:\n    LRA:         7.2 LU\n    Threshold: -43.0 LUFS\n"
        "    LRA low:   -27.1 LUFS\n    LRA high:  -19.9 LUFS\n\n"
        "  True peak:\n    Peak:       -1.0 dBFS\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string from;
    int repeat = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--from") == 0) from = argv[i + 1];
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string source;
    if (from.empty()) {
        source = build_text();
    } else {
        std::ifstream in(from, std::ios::binary);
        // Through a string stream rather than istreambuf_iterator, which
        // GCC 12 wrongly warns may dereference null.
        std::ostringstream read;
        if (in) read << in.rdbuf();
        source = std::move(read).str();
    }
    const size_t lines = static_cast<size_t>(std::count(source.begin(), source.end(), '\n'));

    // The text as the child process layer collects it from a pipe: `cat`
    // writes it and the real collecting code holds it.
    char temp[] = "/tmp/quellaro-bench-XXXXXX";
    const int fd = ::mkstemp(temp);
    if (fd < 0 || ::write(fd, source.data(), source.size()) != static_cast<ssize_t>(source.size()))
        return 2;
    ::close(fd);
    std::string().swap(source);
    const size_t base = heap::in_use;
    heap::reset_peak();
    auto outcome = quellaro::process::run({"cat", temp}, {.keep_stdout = true});
    const size_t collect_peak = heap::peak - base;
    ::unlink(temp);
    auto* done = std::get_if<quellaro::process::Finished>(&outcome);
    if (!done) return 2;
    const std::string text = std::move(done->out);

    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(repeat));
    const size_t before_parse = heap::in_use;
    heap::reset_peak();
    std::optional<quellaro::Loudness> values;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        values = quellaro::parse_summary(text);
        const auto stop = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    const size_t parse_extra = heap::peak - before_parse;
    std::sort(ms.begin(), ms.end());

    auto show = [](const std::optional<double>& v) {
        return v ? *v : std::numeric_limits<double>::quiet_NaN();
    };
    std::printf("text: %zu bytes (%.2f MB), %zu lines\n", text.size(),
                static_cast<double>(text.size()) / 1e6, lines);
    std::printf("values: I %.1f LUFS, peak %.1f dBFS, LRA %.1f LU\n",
                show(values ? values->integrated_lufs : std::nullopt),
                show(values ? values->true_peak : std::nullopt),
                show(values ? values->lra : std::nullopt));
    std::printf("parse time over %d runs: min %.3f ms, median %.3f ms, max %.3f ms (goal <= 20)\n",
                repeat, ms.front(), ms[ms.size() / 2], ms.back());
    std::printf("heap while collecting it from a pipe: peak %.2fx the text\n",
                static_cast<double>(collect_peak) / static_cast<double>(text.size()));
    std::printf("heap added by the parse: %zu bytes (%.4f x the text)\n", parse_extra,
                static_cast<double>(parse_extra) / static_cast<double>(text.size()));
    std::printf(
        "text held plus parse: %.2fx the text (goal <= ~2)\n",
        static_cast<double>(text.capacity() + parse_extra) / static_cast<double>(text.size()));
    return values ? 0 : 1;
}
