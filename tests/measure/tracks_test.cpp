// Files with several audio tracks: how they are found, measured in one run
// and told apart, with the fake ffmpeg for what the real one cannot be made
// to show and the real one on generated files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "measure/diagnostic_follower.hpp"
#include "measure/measurement.hpp"
#include "measure/tracks.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::FakeFfmpegOnPath;
using testing::TempDir;

// ---- the meters' summaries, told apart by their names ------------------------

std::string summary(int meter, const std::string& lufs, const std::string& peak = "-1.0",
                    const std::string& address = "0x55a2e4812b80") {
    return "[Parsed_ebur128_" + std::to_string(meter) + " @ " + address +
           "] Summary:\n\n  Integrated loudness:\n    I:         " + lufs +
           " LUFS\n    Threshold: -33.0 LUFS\n\n  Loudness range:\n    LRA:         4.0 LU\n"
           "    Threshold: -43.0 LUFS\n    LRA low:   -25.0 LUFS\n    LRA high:  -21.0 LUFS\n\n"
           "  True peak:\n    Peak:      " +
           peak + " dBFS\n";
}

std::string frame(int meter, const std::string& t, const std::string& m = "-20.0",
                  const std::string& address = "0x55a2e4812b80") {
    return "[Parsed_ebur128_" + std::to_string(meter) + " @ " + address + "] t: " + t +
           "    TARGET:-23 LUFS    M:" + m +
           " S:-120.7     I: -20.0 LUFS       LRA:   0.0 LU  "
           "FTPK: -3.0 -3.0 dBFS  TPK: -2.0 -2.0 dBFS\n";
}

// ffmpeg 5.1's shape: a planted summary in the input's name, the empty
// summaries of the graph tried out, the frames of both meters interleaved,
// the real summaries one after the other.
std::string two_meters() {
    std::string text = "Input #0, matroska,webm, from 'x\n" + summary(1, "-5.0", "0.0") + "':\n" +
                       "  Duration: 00:00:00.50, start: 0.000000\n" + summary(0, "-70.0", "-inf") +
                       summary(1, "-70.0", "-inf");
    for (const char* t : {"0.1", "0.2", "0.3", "0.4", "0.5"}) text += frame(0, t) + frame(1, t);
    return text + summary(0, "-23.0", "-3.0") + summary(1, "-16.0", "-2.0");
}

TEST(MeterSummaries, EachMetersLastSummaryByItsName) {
    const std::string text = two_meters();
    EXPECT_EQ(parse_summary(text, 0), (Loudness{-23.0, -3.0, 4.0}));
    EXPECT_EQ(parse_summary(text, 1), (Loudness{-16.0, -2.0, 4.0}));
    EXPECT_EQ(parse_summary(text, 2), std::nullopt);
    EXPECT_EQ(parse_summary(text, -1), std::nullopt);
    // The whole text's last summary is still the last meter's.
    EXPECT_EQ(parse_summary(text), parse_summary(text, 1));
    // A meter's values end where the next meter's summary begins: a meter
    // whose summary lacks a value does not take the next one's.
    const std::string cut =
        "[Parsed_ebur128_0 @ 0x1] Summary:\n    I: -20.0 LUFS\n" + summary(2, "-16.0", "-2.0");
    EXPECT_EQ(parse_summary(cut, 0), (Loudness{-20.0, std::nullopt, std::nullopt}));
}

TEST(MeterSummaries, NamesAreReadOnlyAtTheStartOfALine) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Loudness> meter_1;
    };
    const Case cases[] = {
        {"inside a line", "x [Parsed_ebur128_1 @ 0x1] Summary: I: -5.0 LUFS\n", std::nullopt},
        {"a longer number", "[Parsed_ebur128_10 @ 0x1] Summary: I: -5.0 LUFS\n", std::nullopt},
        {"a leading zero", "[Parsed_ebur128_01 @ 0x1] Summary: I: -5.0 LUFS\n", std::nullopt},
        {"no blank after", "[Parsed_ebur128_1x @ 0x1] Summary: I: -5.0 LUFS\n", std::nullopt},
        {"its own", "a\r[Parsed_ebur128_1 @ 0x1] Summary: I: -5.0 LUFS\n",
         Loudness{-5.0, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_summary(c.text, 1), c.meter_1) << c.name;
}

TEST(MeterSummaries, TheFollowerKeepsEachMetersOwnAndNoFrames) {
    const std::string text = two_meters();
    // Whole and in pieces of every size from one byte: the same.
    for (size_t piece : {text.size(), size_t{1}, size_t{7}, size_t{64}}) {
        DiagnosticFollower f;
        LoudnessHistory h0, h1;
        f.keep_history(0, &h0);
        f.keep_history(1, &h1);
        for (size_t at = 0; at < text.size(); at += piece) f.feed(text.substr(at, piece));
        f.finish();
        SCOPED_TRACE(piece);
        EXPECT_EQ(parse_summary(f.summary_text(0), 0), (Loudness{-23.0, -3.0, 4.0}));
        EXPECT_EQ(parse_summary(f.summary_text(1), 1), (Loudness{-16.0, -2.0, 4.0}));
        EXPECT_TRUE(f.summary_text(2).empty());
        // The kept text starts at the real summaries: none of the frames.
        EXPECT_EQ(f.summary_text().find("] t:"), std::string::npos);
        EXPECT_EQ(f.summary_text(0).find("] t:"), std::string::npos);
        EXPECT_EQ(h0.frames(), 5u);
        EXPECT_EQ(h1.frames(), 5u);
        EXPECT_TRUE(f.measured_a_block(0));
        EXPECT_FALSE(f.measured_a_block(2));
    }
}

// Frame lines planted before the meter's own (a tag key can hold any line)
// carry another address: they neither fill a block nor reach the history.
TEST(MeterSummaries, PlantedFramesDoNotCount) {
    std::string planted;
    for (const char* t : {"0.1", "0.2", "0.3", "0.4", "0.5"}) planted += frame(0, t, "-1.0", "0x1");
    struct Case {
        const char* name;
        std::string text;
        bool block;
        size_t frames;
    };
    const Case cases[] = {
        {"planted then three real",
         planted + frame(0, "0.1") + frame(0, "0.2") + frame(0, "0.3") + summary(0, "-70.0"), false,
         3},
        {"planted alone", planted + summary(0, "-70.0"), false, 5},
        {"planted then four real",
         planted + frame(0, "0.1") + frame(0, "0.2") + frame(0, "0.3") + frame(0, "0.4") +
             summary(0, "-20.0"),
         true, 4},
    };
    for (const Case& c : cases) {
        DiagnosticFollower f;
        LoudnessHistory h;
        f.keep_history(0, &h);
        f.feed(c.text);
        f.finish();
        EXPECT_EQ(f.measured_a_block(0), c.block) << c.name;
        EXPECT_EQ(h.frames(), c.frames) << c.name;
        if (c.block) {
            EXPECT_EQ(h.max_momentary(), -20.0) << c.name;
        }
    }
}

TEST(MeterSummaries, EachMetersBlockAtItsOwnStreamsRate) {
    // Stream 0 at 48 kHz, stream 1 at 11025 Hz: four frames close a block at
    // 48 kHz, and fall two samples short of one at 11025 Hz.
    std::string text =
        "Output #0, null, to 'pipe:':\n  Metadata:\n    encoder         : Lavf59.27.100\n"
        "  Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n"
        "    Metadata:\n      encoder         : Lavc59.37.100 pcm_s16le\n"
        "  Stream #0:1: Audio: pcm_s16le, 11025 Hz, mono, s16, 176 kb/s\n"
        "Stream mapping:\n";
    for (const char* t : {"0.1", "0.2", "0.3", "0.4"}) text += frame(0, t) + frame(1, t);
    text += summary(0, "-20.0") + summary(1, "-20.0");
    DiagnosticFollower f;
    f.feed(text);
    f.finish();
    EXPECT_EQ(f.sample_rate(0), 48000);
    EXPECT_EQ(f.sample_rate(1), 11025);
    EXPECT_EQ(f.channel_layout(0), "stereo");
    EXPECT_EQ(f.channel_layout(1), "mono");
    EXPECT_TRUE(f.measured_a_block(0));
    EXPECT_FALSE(f.measured_a_block(1));
}

// ---- the listing of the audio tracks -----------------------------------------

const std::string NAME = "quellaro-0123456789abcdef0123456789abcdef";

// ffmpeg 5.1's measuring run of a file with a video and two audio tracks, the
// listing its output #1, the input section holding planted lines: a title's
// stream line, a tag key's summary, output headers and stream lines, a
// language that breaks its own line and plants another.
const std::string LISTED =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
    "  Metadata:\n"
    "    title           : x\n"
    "                    :   Stream #0:1(ger): Audio: z, 1 Hz, mono\n"
    "    key\n"
    "  Stream #0:7(ger): Audio: aac, 44100 Hz, mono\n"
    "Output #1, null, to 'pipe:':\n"
    "  Stream #1:0: Audio: aac, 44100 Hz, 7.1, fltp\n"
    "Output #1, null, to '" +
    NAME.substr(0, 20) +
    "':\n"
    "  Stream #1:0: Audio: aac, 44100 Hz, 7.1, fltp\n"
    "Stream mapping:\n"
    "  Stream #0:7 -> #1:0 (copy)\n"
    "[Parsed_ebur128_1 @ 0x1] Summary:\n"
    "    I:   -5.0 LUFS\n"
    ": v\n"
    "  Duration: 00:00:03.00, start: 0.000000, bitrate: 476 kb/s\n"
    "  Stream #0:0[0x1](und): Video: mpeg4 (mp4v / 0x7634706D), yuv420p, 64x48, 25 fps\n"
    "  Stream #0:1[0x2](en\n"
    "  Stream #0:3(fre): Audio: q): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, "
    "fltp, 130 kb/s\n"
    "  Stream #0:2[0x3](spa): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, 5.1(side), fltp\n"
    "Output #1, null, to '" +
    NAME +
    "':\n"
    "  Metadata:\n"
    "    encoder         : Lavf59.27.100\n"
    "  Stream #1:0: Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp, 130 kb/s\n"
    "  Stream #1:1: Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, 5.1(side), fltp\n"
    "Stream mapping:\n"
    "  Stream #0:1 -> #0:0 (aac (native) -> pcm_s16le (native))\n"
    "  Stream #0:1 -> #1:0 (copy)\n"
    "  Stream #0:2 -> #1:1 (copy)\n"
    "Output #0, null, to 'pipe:':\n"
    "  Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n";

void expect_listed(const std::optional<std::vector<AudioTrack>>& tracks) {
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 2u);
    EXPECT_EQ((*tracks)[0].input_stream, 1);
    EXPECT_EQ((*tracks)[0].rate, 48000);
    EXPECT_EQ((*tracks)[0].layout, "stereo");
    // Its line was broken by its language, and another line names stream 3
    // in its place: no language rather than a planted one.
    EXPECT_EQ((*tracks)[0].language, "");
    EXPECT_EQ((*tracks)[1].input_stream, 2);
    EXPECT_EQ((*tracks)[1].rate, 44100);
    EXPECT_EQ((*tracks)[1].layout, "5.1(side)");
    EXPECT_EQ((*tracks)[1].language, "spa");
}

TEST(Listing, ReadsItsOwnOutputSectionAloneWhereverThePiecesSplit) {
    expect_listed(read_listing(LISTED, 1, NAME));
    for (size_t piece : {size_t{1}, size_t{5}, size_t{64}}) {
        SCOPED_TRACE(piece);
        DiagnosticFollower f;
        f.watch_listing(1, NAME);
        for (size_t at = 0; at < LISTED.size(); at += piece) {
            // Whole only once its mapping has ended: never a part of it.
            const bool mapped = LISTED.find("Output #0, null", 0) < at;
            if (!mapped) {
                EXPECT_FALSE(f.listing()) << at;
            }
            f.feed(std::string_view(LISTED).substr(at, piece));
        }
        expect_listed(f.listing());
        // The meter's own output stream is read as ever.
        f.finish();
        EXPECT_EQ(f.sample_rate(), 48000);
    }
}

TEST(Listing, NothingWithoutItsOwnHeaderAndEmptyWithoutAudio) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<size_t> tracks;
    };
    const std::string header = "Output #1, null, to '" + NAME + "':\n";
    const Case cases[] = {
        {"nothing", "", std::nullopt},
        {"an error", "x.wav: Invalid data found when processing input\n", std::nullopt},
        // Headers of other names, outputs or formats, and a header inside a
        // line.
        {"another name",
         "Output #1, null, to 'quellaro-0':\n  Stream #1:0: Audio: aac, 48000 Hz, mono\n",
         std::nullopt},
        {"output 0",
         "Output #0, null, to '" + NAME + "':\n  Stream #0:0: Audio: aac, 48000 Hz, mono\n",
         std::nullopt},
        {"inside a line", "x " + header + "  Stream #1:0: Audio: aac, 48000 Hz, mono\n",
         std::nullopt},
        {"another format", "Output #1, wav, to '" + NAME + "':\n", std::nullopt},
        {"video alone",
         header + "  Stream #1:0: Video: mpeg4, yuv420p, 64x48\nStream mapping:\n"
                  "  Stream #0:0 -> #1:0 (copy)\n",
         0},
        // The run ended after the section: what it listed.
        {"cut after the section", header + "  Stream #1:0: Audio: aac, 48000 Hz, mono\n", 1},
        // Numbers out of order or of another output are no stream of it.
        {"numbers",
         header + "  Stream #1:1: Audio: aac, 48000 Hz, mono\n  Stream #0:0: Audio: aac, 48000 "
                  "Hz, mono\n  Stream #1:0: Audio: aac, 48000 Hz, mono\n  Stream #1:01: Audio: "
                  "aac, 48000 Hz, mono\n",
         1},
    };
    for (const Case& c : cases) {
        const auto tracks = read_listing(c.text, 1, NAME);
        EXPECT_EQ(tracks ? std::optional(tracks->size()) : std::nullopt, c.tracks) << c.name;
    }
}

// The input section may plant a summary, and a tag's key with a value of
// many carriage returns prints as one line of any length: neither is held
// once the listing's header shows where ffmpeg's own lines begin, nor a line
// that starts as the meter's and runs on far beyond any of its own.
TEST(Listing, WhatCameBeforeItsHeaderIsNotKept) {
    const std::string planted = summary(0, "-5.0", "0.0");
    const std::string endless =
        "[Parsed_ebur128_0 @ 0x1] " + std::string(1 << 20, 'x') + " Summary: I: -5.0 LUFS\n";
    const std::string header = "Output #1, null, to '" + NAME + "':\n";
    for (size_t piece : {size_t{4096}, size_t{1} << 21}) {
        DiagnosticFollower f;
        f.watch_listing(1, NAME);
        const std::string text = endless + "  comment : v\n" + planted + "  comment : v\n";
        for (size_t at = 0; at < text.size(); at += piece)
            f.feed(std::string_view(text).substr(at, piece));
        EXPECT_EQ(f.summary_text().substr(0, 20), planted.substr(0, 20));
        f.feed(header + "  Stream #1:0: Audio: flac, 48000 Hz, stereo, s16\n");
        EXPECT_TRUE(f.summary_text().empty());
        f.finish();
        EXPECT_EQ(f.listing()->size(), 1u);
    }
    // Without a listing: a meter's line of a megabyte is no line of it.
    DiagnosticFollower f;
    f.feed(endless);
    f.finish();
    EXPECT_TRUE(f.summary_text().empty());
}

// The Windows ffmpeg (4.1) indents its stream lines by four blanks and ends
// its lines in CR LF.
TEST(Listing, ReadsFfmpeg4sIndentAndLineEnds) {
    const std::string text =
        "Input #0, matroska,webm, from 'film.mkv':\r\n    Stream #0:0: Audio: flac, 48000 Hz, "
        "stereo, s32 (24 bit) (default)\r\n    Stream #0:1(fre): Audio: flac, 48000 Hz, 5.1, "
        "s32 (24 bit)\r\nOutput #1, null, to '" +
        NAME +
        "':\r\n  Metadata:\r\n    encoder         : "
        "Lavf58.24.101\r\n    Stream #1:0: Audio: flac, 48000 Hz, stereo, s32 (24 bit) "
        "(default)\r\n    Stream #1:1: Audio: flac, 48000 Hz, 5.1, s32 (24 bit)\r\nStream "
        "mapping:\r\n  Stream #0:0 -> #0:0 (flac (native) -> pcm_s16le (native))\r\n  Stream "
        "#0:0 -> #1:0 (copy)\r\n  Stream #0:1 -> #1:1 (copy)\r\nPress [q] to stop, [?] for "
        "help\r\n";
    DiagnosticFollower f;
    f.watch_listing(1, NAME);
    f.feed(text);
    const auto& tracks = f.listing();
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 2u);
    EXPECT_EQ((*tracks)[0].layout, "stereo");
    EXPECT_EQ((*tracks)[1].layout, "5.1");
    EXPECT_EQ((*tracks)[1].language, "fre");
    EXPECT_EQ((*tracks)[1].rate, 48000);
}

TEST(Listing, OnlyAWellFormedLanguageCounts) {
    struct Case {
        std::string line;
        std::string language;
    };
    const Case cases[] = {
        {"  Stream #0:1(eng): Audio: flac, 48000 Hz, stereo", "eng"},
        {"  Stream #0:1[0x1100](deu): Audio: ac3, 48000 Hz, 5.1(side)", "deu"},
        {"    Stream #0:1(eng): Audio: flac, 48000 Hz, stereo", "eng"},
        {"  Stream #0:1(und): Audio: flac, 48000 Hz, stereo", ""},
        {"  Stream #0:1(en): Audio: flac, 48000 Hz, stereo", ""},
        {"  Stream #0:1(ENG): Audio: flac, 48000 Hz, stereo", ""},
        {"  Stream #0:1(engl): Audio: flac, 48000 Hz, stereo", ""},
        {"  Stream #0:1(e\xc3\xa9n): Audio: flac, 48000 Hz, stereo", ""},
        {"  Stream #0:1(eng) : Audio: flac, 48000 Hz, stereo", ""},
        {"  Stream #0:1: Audio: flac, 48000 Hz, stereo", ""},
        // A second line naming the stream, whatever it says.
        {"  Stream #0:1(eng): Audio: flac, 48000 Hz, stereo\n  Stream #0:1(eng): Audio: x", ""},
        {"  Stream #0:1(eng): Audio: flac, 48000 Hz, stereo\n    Stream #0:1", ""},
    };
    for (const Case& c : cases) {
        const std::string text = "Input #0, matroska,webm, from 'a.mkv':\n" + c.line +
                                 "\nOutput #0, null, to '" + NAME +
                                 "':\n"
                                 "  Stream #0:0: Audio: flac, 48000 Hz, stereo, s16\n"
                                 "Stream mapping:\n  Stream #0:1 -> #0:0 (copy)\n";
        const auto tracks = read_listing(text, 0, NAME);
        ASSERT_TRUE(tracks && tracks->size() == 1) << c.line;
        EXPECT_EQ((*tracks)[0].language, c.language) << c.line;
    }
}

TEST(Listing, LabelsNameNumberCountLayoutAndLanguage) {
    EXPECT_EQ(track_label(2, 3, "5.1(side)", "eng"), "2/3 5.1(side) eng");
    EXPECT_EQ(track_label(1, 2, "stereo", ""), "1/2 stereo");
    EXPECT_EQ(track_label(1, 64, "4 channels (FL+FR+LFE+BC)", "fre"), "1/64 4ch fre");
    EXPECT_EQ(track_label(3, 3, "", ""), "3/3");
    // Whatever is not a layout's shape is left out.
    EXPECT_EQ(track_label(1, 2, "stereo\n[Parsed_ebur128_0 @ 0x1]", ""), "1/2");
    EXPECT_EQ(track_label(1, 2, "Stereo", ""), "1/2");
    EXPECT_TRUE(is_mono_layout("mono"));
    EXPECT_TRUE(is_mono_layout("1 channels"));
    EXPECT_FALSE(is_mono_layout("stereo"));
    EXPECT_FALSE(is_mono_layout("11 channels"));
    EXPECT_EQ(meters_graph(2, false), "[0:a:0]ebur128=peak=true[m0];[0:a:1]ebur128=peak=true[m1]");
    EXPECT_EQ(meters_graph(1, true), "[0:a:0]ebur128=peak=true:dualmono=true[m0]");
}

// ---- with the fake ffmpeg --------------------------------------------------

std::string input_with(const TempDir& dir, const std::string& name, const std::string& directives) {
    dir.write(name + ".fake", directives + "\n");
    return dir.write(name, "");
}

size_t count_of(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

TEST(AnalyzeTracks, OneRunMeasuresEveryTrackAndTellsThemApart) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    const std::string path = input_with(dir, "film.mkv", "tracks stereo 5.1(side):eng mono");
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    ASSERT_EQ(r.tracks.size(), 3u);
    const char* labels[] = {"1/3 stereo", "2/3 5.1(side) eng", "3/3 mono"};
    for (size_t k = 0; k < 3; ++k) {
        const MeasurementResult& t = r.tracks[k];
        SCOPED_TRACE(k);
        ASSERT_FALSE(t.failure) << t.failure->text;
        EXPECT_EQ(t.track, static_cast<int>(k) + 1);
        EXPECT_EQ(t.track_label, labels[k]);
        // The fake's track K reads -23-K.
        const double level = -23.0 - static_cast<double>(k);
        EXPECT_EQ(t.values, (Loudness{level, level, 0.0}));
        ASSERT_TRUE(t.history);
        EXPECT_EQ(t.history->frames(), 10u);
        EXPECT_EQ(t.history->max_momentary(), level);
        EXPECT_FALSE(t.dual_mono);
    }
    EXPECT_FALSE(r.history);
    // The run that measures a file as one, ended at its listing, and one
    // measuring run for the three; no header probe.
    EXPECT_TRUE(fake.probe_runs().empty());
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(count_of(runs[0], "-af"), 1u);
    EXPECT_EQ(count_of(runs[1], "-filter_complex"), 1u);
    EXPECT_EQ(count_of(runs[1], "-map"), 3u);
    EXPECT_EQ(count_of(runs[1], "-i"), 1u);
}

TEST(AnalyzeTracks, ATrackWithoutASummaryFailsAlone) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    const std::string path = input_with(dir, "film.mkv", "tracks stereo stereo stereo\nmute 1");
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure);
    ASSERT_EQ(r.tracks.size(), 3u);
    EXPECT_FALSE(r.tracks[0].failure);
    EXPECT_EQ(r.tracks[1].failure,
              (Failure{FailureKind::FfmpegError, std::string(TEXT_FFMPEG_ERROR)}));
    EXPECT_EQ(r.tracks[1].values, Loudness{});
    EXPECT_FALSE(r.tracks[1].history);
    EXPECT_EQ(r.tracks[1].track_label, "2/3 stereo");
    EXPECT_FALSE(r.tracks[2].failure);
    EXPECT_EQ(r.tracks[2].values.integrated_lufs, -25.0);
}

// The measuring run lists the file's tracks before it decodes anything: a
// file of one track costs that one run, a file of several never gets
// measured as one, and the header probe runs only when the listing told
// nothing or found no audio.
TEST(AnalyzeTracks, WhatTheListingFindsDecidesTheRun) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    struct Case {
        const char* name;
        std::string directives;
        size_t runs;    // measuring runs
        size_t probes;  // header probes
        std::optional<FailureKind> failure;
        size_t tracks;
    };
    const Case cases[] = {
        // One track: the one run, as a file measured as one.
        {"one.mkv", "tracks 5.1\nframes 10", 1, 0, std::nullopt, 0},
        {"plain.wav", "frames 10", 1, 0, std::nullopt, 0},
        // Listed as one and failed: ffmpeg's error, nothing more to ask.
        {"failed.wav", "exit 1", 1, 0, FailureKind::FfmpegError, 0},
        // Several: the run ends at its listing, and one run measures them.
        {"two.mkv", "tracks stereo mono:eng\nframes 10", 2, 0, std::nullopt, 2},
        // No audio: the measuring run fails, and the probe says why.
        {"none.mp4", "tracks", 1, 1, FailureKind::NoAudio, 0},
        // No listing came: the probe tells the tracks.
        {"unlisted.wav", "unlisted\nframes 10", 1, 1, std::nullopt, 0},
        {"unlisted.mkv", "unlisted\ntracks stereo mono", 2, 1, std::nullopt, 2},
        // Neither run tells anything: ffmpeg's own error stands.
        {"broken.wav", "unlisted\nprobe_exit 1\nexit 1", 1, 1, FailureKind::FfmpegError, 0},
        {"odd.wav", "unlisted\nprobe_exit 1\nframes 10", 1, 1, std::nullopt, 0},
    };
    size_t runs = 0, probes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = input_with(dir, c.name, c.directives);
        const MeasurementResult r = analyze_audio(path);
        EXPECT_EQ(r.failure ? std::optional(r.failure->kind) : std::nullopt, c.failure);
        if (c.failure == FailureKind::NoAudio) {
            EXPECT_EQ(r.failure->text, TEXT_NO_AUDIO);
        }
        EXPECT_EQ(r.tracks.size(), c.tracks);
        if (!c.failure && c.tracks == 0) {
            EXPECT_EQ(r.values, (Loudness{-23.0, -23.0, 0.0}));
        }
        const auto all = fake.runs();
        ASSERT_EQ(all.size(), runs + c.runs);
        EXPECT_EQ(fake.probe_runs().size(), probes + c.probes);
        // The first run is the one-track command, its listing output after.
        EXPECT_EQ(count_of(all[runs], "-filter_complex"), 0u);
        EXPECT_EQ(count_of(all[runs], "-af"), 1u);
        if (c.runs == 2) {
            EXPECT_EQ(count_of(all.back(), "-filter_complex"), 1u);
        }
        runs = all.size();
        probes = fake.probe_runs().size();
    }
}

TEST(AnalyzeTracks, DualMonoGoesToEveryMeterAndCountsForMonoTracksOnly) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    const std::string several = input_with(dir, "film.mkv", "tracks mono stereo mono");
    MeasureOptions options;
    options.dual_mono = true;
    const MeasurementResult r = analyze_audio(several, options);
    ASSERT_EQ(r.tracks.size(), 3u);
    EXPECT_TRUE(r.tracks[0].dual_mono);
    EXPECT_FALSE(r.tracks[1].dual_mono);
    EXPECT_TRUE(r.tracks[2].dual_mono);
    const std::string one = input_with(dir, "one.wav", "tracks mono");
    const MeasurementResult mono = analyze_audio(one, options);
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(count_of(runs[1],
                       "[0:a:0]ebur128=peak=true:dualmono=true[m0];[0:a:1]ebur128=peak="
                       "true:dualmono=true[m1];[0:a:2]ebur128=peak=true:dualmono=true[m2]"),
              1u);
    EXPECT_EQ(count_of(runs[2], "ebur128=peak=true:dualmono=true"), 1u);
    // The fake's one-track output names a stereo stream: not mono.
    EXPECT_FALSE(mono.dual_mono);
    // Off: the plain meter.
    analyze_audio(several);
    EXPECT_EQ(fake.runs().back()[8], meters_graph(3, false));
}

// Cancel while the one run of a multi-track file goes on: the file ends
// stopped, with no track at all, and its ffmpeg is gone.
TEST(AnalyzeTracks, StoppingTheRunStopsEveryTrack) {
    FakeFfmpegOnPath fake;
    TempDir dir;
    const std::string pidfile = dir.file("pid");
    const std::string path = input_with(dir, "film.mkv",
                                        "tracks stereo stereo\nframes 600\nframe_pause 50\n"
                                        "pidfile " +
                                            pidfile);
    process::StopSignal stop;
    MeasureOptions options;
    options.stop = &stop;
    std::thread stopper([&] {
        while (testing::read_pid(pidfile) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.stop();
    });
    const MeasurementResult r = analyze_audio(path, options);
    stopper.join();
    EXPECT_TRUE(r.stopped());
    EXPECT_TRUE(r.tracks.empty());
    EXPECT_FALSE(testing::process_running(testing::read_pid(pidfile)));
}

// ---- with the real ffmpeg --------------------------------------------------

constexpr double PRINTED = 0.1 + 1e-9;

// A sine on some channels of a layout, silence on the others.
std::string sine(const std::vector<double>& amplitudes, double seconds, double frequency = 1000.0,
                 const char* layout = nullptr) {
    std::string exprs;
    for (double a : amplitudes) {
        if (!exprs.empty()) exprs += '|';
        exprs += std::to_string(a) + "*sin(2*PI*" + std::to_string(frequency) + "*t)";
    }
    std::string src = "aevalsrc=exprs=" + exprs + ":s=48000:d=" + std::to_string(seconds);
    if (layout) src += std::string(":c=") + layout;
    return src;
}

std::vector<std::string> lavfi(const std::string& source) {
    return {"-f", "lavfi", "-i", source};
}

// Track K of a file measured alone, from a WAV of its decoded samples.
MeasurementResult alone(const TempDir& dir, const std::string& path, size_t track) {
    const std::string wav = dir.file("alone" + std::to_string(track) + ".wav");
    testing::make_with_ffmpeg({"-i", path, "-map", "0:a:" + std::to_string(track), "-c:a",
                               "pcm_f32le", "-map_metadata", "-1"},
                              wav);
    return analyze_audio(wav);
}

void expect_as_alone(const TempDir& dir, const std::string& path, const MeasurementResult& r) {
    for (size_t k = 0; k < r.tracks.size(); ++k) {
        SCOPED_TRACE("track " + std::to_string(k + 1));
        const MeasurementResult single = alone(dir, path, k);
        ASSERT_FALSE(single.failure) << single.failure->text;
        ASSERT_FALSE(r.tracks[k].failure) << r.tracks[k].failure->text;
        EXPECT_EQ(r.tracks[k].values, single.values);
        ASSERT_TRUE(r.tracks[k].history);
        EXPECT_EQ(r.tracks[k].history->frames(), single.history->frames());
        EXPECT_EQ(r.tracks[k].history->max_momentary(), single.history->max_momentary());
    }
}

std::vector<std::string> labels(const MeasurementResult& r) {
    std::vector<std::string> out;
    for (const MeasurementResult& t : r.tracks) out.push_back(t.track_label);
    return out;
}

TEST(RealFfmpegTracks, StereoAtMinus23And51AtMinus16InOneMatroska) {
    TempDir dir;
    const std::string path = dir.file("film.mkv");
    std::vector<std::string> args = lavfi(sine({0.0707, 0.0707}, 2.0));
    // 5.1 with the sine on the three front channels: -16 LUFS.
    const std::vector<std::string> front =
        lavfi(sine({0.1292, 0.1292, 0.1292, 0, 0, 0}, 2.0, 1000.0, "5.1"));
    args.insert(args.end(), front.begin(), front.end());
    args.insert(args.end(),
                {"-map", "0", "-map", "1", "-c:a", "flac", "-metadata:s:a:1", "language=eng"});
    testing::make_with_ffmpeg(args, path);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    ASSERT_EQ(r.tracks.size(), 2u);
    EXPECT_EQ(labels(r), (std::vector<std::string>{"1/2 stereo", "2/2 5.1 eng"}));
    EXPECT_NEAR(r.tracks[0].values.integrated_lufs.value_or(0), -23.0, PRINTED);
    EXPECT_NEAR(r.tracks[1].values.integrated_lufs.value_or(0), -16.0, PRINTED);
    expect_as_alone(dir, path, r);
}

TEST(RealFfmpegTracks, AVideoWithTwoAudioTracksInMp4) {
    TempDir dir;
    const std::string path = dir.file("clip.mp4");
    std::vector<std::string> args = lavfi("testsrc=s=64x48:r=10:d=2");
    for (const std::string& s : {sine({0.0707, 0.0707}, 2.0), sine({0.2}, 2.0, 440.0)}) {
        const std::vector<std::string> in = lavfi(s);
        args.insert(args.end(), in.begin(), in.end());
    }
    args.insert(args.end(), {"-map", "0", "-map", "1", "-map", "2", "-c:v", "mpeg4", "-c:a", "aac",
                             "-metadata:s:a:0", "language=spa"});
    testing::make_with_ffmpeg(args, path);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(labels(r), (std::vector<std::string>{"1/2 stereo spa", "2/2 mono"}));
    expect_as_alone(dir, path, r);
}

TEST(RealFfmpegTracks, FourMonoTracksOfAnMxfInTheirOrder) {
    TempDir dir;
    const std::string path = dir.file("four.mxf");
    // MXF wants one video stream first.
    std::vector<std::string> args = lavfi("testsrc=s=320x240:r=25:d=2");
    const double amplitudes[] = {0.3, 0.1, 0.2, 0.05};
    for (double a : amplitudes) {
        const std::vector<std::string> in = lavfi(sine({a}, 2.0));
        args.insert(args.end(), in.begin(), in.end());
    }
    for (const char* map : {"0", "1", "2", "3", "4"}) args.insert(args.end(), {"-map", map});
    args.insert(args.end(), {"-c:v", "mpeg2video", "-c:a", "pcm_s24le"});
    testing::make_with_ffmpeg(args, path);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(labels(r),
              (std::vector<std::string>{"1/4 mono", "2/4 mono", "3/4 mono", "4/4 mono"}));
    for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(r.tracks[k].values.true_peak.value_or(0), 20 * std::log10(amplitudes[k]),
                    PRINTED)
            << k;
    expect_as_alone(dir, path, r);
}

TEST(RealFfmpegTracks, DualMonoAddsThreeLuToMonoAndNothingToStereo) {
    TempDir dir;
    const std::string mono = dir.file("mono.wav");
    testing::make_with_ffmpeg(lavfi(sine({0.1}, 2.0)), mono);
    const std::string stereo = dir.file("stereo.wav");
    testing::make_tone(stereo, 2.0);
    MeasureOptions dual;
    dual.dual_mono = true;
    const MeasurementResult plain = analyze_audio(mono);
    const MeasurementResult doubled = analyze_audio(mono, dual);
    ASSERT_FALSE(plain.failure);
    ASSERT_FALSE(doubled.failure);
    EXPECT_NEAR(*doubled.values.integrated_lufs - *plain.values.integrated_lufs, 3.0, PRINTED);
    // The peak is the samples', whatever the loudspeakers.
    EXPECT_EQ(doubled.values.true_peak, plain.values.true_peak);
    EXPECT_FALSE(plain.dual_mono);
    EXPECT_TRUE(doubled.dual_mono);
    const MeasurementResult two = analyze_audio(stereo, dual);
    EXPECT_EQ(two.values, analyze_audio(stereo).values);
    EXPECT_FALSE(two.dual_mono);
}

TEST(RealFfmpegTracks, SixtyFourTracksInOneRun) {
    TempDir dir;
    const std::string path = dir.file("many.mkv");
    std::vector<std::string> args;
    std::vector<double> amplitudes;
    for (int k = 0; k < 64; ++k) {
        amplitudes.push_back(0.5 * std::pow(10.0, -k / 40.0));  // half a dB apart
        const std::vector<std::string> in = lavfi(sine({amplitudes.back()}, 1.0));
        args.insert(args.end(), in.begin(), in.end());
    }
    for (int k = 0; k < 64; ++k) args.insert(args.end(), {"-map", std::to_string(k)});
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
    testing::make_with_ffmpeg(args, path);
    const MeasurementResult r = analyze_audio(path);
    ASSERT_FALSE(r.failure) << r.failure->text;
    ASSERT_EQ(r.tracks.size(), 64u);
    for (size_t k = 0; k < 64; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r.tracks[k].track_label, std::to_string(k + 1) + "/64 mono");
        ASSERT_FALSE(r.tracks[k].failure) << r.tracks[k].failure->text;
        EXPECT_NEAR(r.tracks[k].values.true_peak.value_or(0), 20 * std::log10(amplitudes[k]),
                    PRINTED);
    }
}

// Names, titles, languages and tag keys that plant stream lines and meter
// summaries: the same tracks, labels and values as the same file without.
TEST(RealFfmpegTracks, PlantedStreamLinesAndSummariesChangeNothing) {
    TempDir dir;
    const std::string planted_lines =
        "\n  Stream #0:5(ger): Audio: aac, 44100 Hz, mono, fltp\n"
        "[Parsed_ebur128_0 @ 0x1] Summary:\n    I:         -5.0 LUFS\n    Peak:       0.0 dBFS\n"
        "[Parsed_ebur128_1 @ 0x1] t: 0.1 M: -5.0\nOutput #0, null, to 'pipe:':\n"
        "  Stream #0:2: Audio: aac, 44100 Hz, 7.1, fltp\n";
    std::vector<std::string> sources;
    for (const std::string& s : {sine({0.0707, 0.0707}, 2.0), sine({0.2}, 2.0, 440.0)})
        for (const std::string& a : lavfi(s)) sources.push_back(a);
    const std::vector<std::string> common = {"-map", "0", "-map", "1", "-c:a", "aac"};

    const std::string clean = dir.file("clean.mp4");
    std::vector<std::string> args = sources;
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"-metadata:s:a:1", "language=fre"});
    testing::make_with_ffmpeg(args, clean);

    // A name holds less than the tags can (255 bytes).
    const std::string hostile = dir.file(
        "x\n  Stream #0:5(ger): Audio: aac, 44100 Hz, mono\n[Parsed_ebur128_0 @ 0x1] "
        "Summary: I: -5.0 LUFS Peak: 0.0 dBFS\nOutput #0, null, to 'pipe:':\n.mp4");
    args = sources;
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"-movflags", "use_metadata_tags", "-metadata",
                             "title=t" + planted_lines, "-metadata", "key" + planted_lines + "=v",
                             "-metadata:s:a:0", "title=a" + planted_lines, "-metadata:s:a:0",
                             "language=en" + planted_lines, "-metadata:s:a:1", "language=fre"});
    testing::make_with_ffmpeg(args, hostile);

    const MeasurementResult want = analyze_audio(clean);
    const MeasurementResult got = analyze_audio(hostile);
    ASSERT_FALSE(want.failure);
    ASSERT_FALSE(got.failure) << got.failure->text;
    EXPECT_EQ(labels(want), (std::vector<std::string>{"1/2 stereo", "2/2 mono fre"}));
    EXPECT_EQ(labels(got), labels(want));
    ASSERT_EQ(got.tracks.size(), want.tracks.size());
    for (size_t k = 0; k < got.tracks.size(); ++k) {
        EXPECT_EQ(got.tracks[k].values, want.tracks[k].values) << k;
        EXPECT_EQ(got.tracks[k].history->frames(), want.tracks[k].history->frames()) << k;
    }
}

// The real ffmpeg behind a stand-in on PATH that counts its starts.
class CountedFfmpeg {
  public:
    CountedFfmpeg() {
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        std::string real;
        for (size_t start = 0; start <= old_path_.size();) {
            size_t end = old_path_.find(':', start);
            if (end == std::string::npos) end = old_path_.size();
            const std::filesystem::path candidate =
                std::filesystem::path(old_path_.substr(start, end - start)) / "ffmpeg";
            if (real.empty() && ::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
            start = end + 1;
        }
        const std::string wrapper =
            dir_.write("ffmpeg", "#!/bin/sh\nprintf x >> '" + dir_.file("starts") + "'\nexec '" +
                                     real + "' \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~CountedFfmpeg() { setenv("PATH", old_path_.c_str(), 1); }
    CountedFfmpeg(const CountedFfmpeg&) = delete;
    CountedFfmpeg& operator=(const CountedFfmpeg&) = delete;
    // Starts since the last call.
    size_t starts() {
        std::ifstream in(dir_.file("starts"));
        std::string all;
        std::getline(in, all);
        const size_t n = all.size() - seen_;
        seen_ = all.size();
        return n;
    }

  private:
    TempDir dir_;
    std::string old_path_;
    size_t seen_ = 0;
};

std::string wav_of_unknown_codec(const TempDir& dir) {
    // A WAV whose format tag no decoder knows: ffmpeg lists its stream and
    // cannot decode it.
    std::string fmt = {'\x34', '\x12', 1, 0, '\x40', '\x1f', 0,  0,
                       '\x80', '\x3e', 0, 0, 2,      0,      16, 0};
    std::string data(8000, '\0');
    auto le32 = [](size_t v) {
        return std::string{static_cast<char>(v & 255), static_cast<char>(v >> 8 & 255),
                           static_cast<char>(v >> 16 & 255), static_cast<char>(v >> 24 & 255)};
    };
    const std::string body =
        "WAVEfmt " + le32(fmt.size()) + fmt + "data" + le32(data.size()) + data;
    return dir.write("unknown.wav", "RIFF" + le32(body.size()) + body);
}

// A file of one audio track costs one start of ffmpeg; a file of several the
// start that lists them and the one that measures them all, never a
// measurement as one; a file without audio or one ffmpeg cannot decode the
// header probe besides.
TEST(RealFfmpegTracks, EachFileCostsTheStartsItNeeds) {
    TempDir dir;
    const std::string tone = dir.file("tone.wav");
    testing::make_tone(tone, 1.0);
    const std::string clip = dir.file("clip.mp4");
    std::vector<std::string> args = lavfi("testsrc=s=64x48:r=10:d=1");
    for (const std::string& a : lavfi(sine({0.1}, 1.0))) args.push_back(a);
    args.insert(args.end(), {"-map", "0", "-map", "1", "-c:v", "mpeg4", "-c:a", "aac"});
    testing::make_with_ffmpeg(args, clip);
    const std::string two = dir.file("two.mka");
    args = lavfi(sine({0.1}, 1.0));
    for (const std::string& a : lavfi(sine({0.2, 0.2}, 1.0))) args.push_back(a);
    args.insert(args.end(), {"-map", "0", "-map", "1", "-c:a", "flac"});
    testing::make_with_ffmpeg(args, two);
    const std::string three = dir.file("three.mkv");
    args = lavfi("testsrc=s=64x48:r=10:d=1");
    for (double a : {0.1, 0.2, 0.3})
        for (const std::string& arg : lavfi(sine({a}, 1.0))) args.push_back(arg);
    for (const char* map : {"0", "1", "2", "3"}) args.insert(args.end(), {"-map", map});
    args.insert(args.end(), {"-c:v", "mpeg4", "-c:a", "pcm_s16le"});
    testing::make_with_ffmpeg(args, three);
    const std::string video = dir.file("video.mp4");
    args = lavfi("testsrc=s=64x48:r=10:d=1");
    args.insert(args.end(), {"-c:v", "mpeg4"});
    testing::make_with_ffmpeg(args, video);
    const std::string unknown = wav_of_unknown_codec(dir);

    struct Case {
        std::string path;
        size_t starts;
        size_t tracks;
        std::optional<FailureKind> failure;
    };
    const Case cases[] = {
        {tone, 1, 0, std::nullopt},          {clip, 1, 0, std::nullopt},
        {two, 2, 2, std::nullopt},           {three, 2, 3, std::nullopt},
        {video, 2, 0, FailureKind::NoAudio}, {unknown, 2, 0, FailureKind::FfmpegError},
    };
    CountedFfmpeg ffmpeg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const MeasurementResult r = analyze_audio(c.path);
        EXPECT_EQ(r.failure ? std::optional(r.failure->kind) : std::nullopt, c.failure);
        EXPECT_EQ(r.tracks.size(), c.tracks);
        for (const MeasurementResult& t : r.tracks) EXPECT_FALSE(t.failure);
        EXPECT_EQ(ffmpeg.starts(), c.starts);
    }
}

// Tag keys that plant a whole listing of another count (its header, stream
// lines and mapping) before the real one: the count is the file's own.
TEST(RealFfmpegTracks, PlantedListingsNeverDecideTheCount) {
    TempDir dir;
    const std::string one_listed =
        "\nOutput #1, null, to 'pipe:':\n  Stream #1:0: Audio: aac, 44100 Hz, mono, fltp\n"
        "Stream mapping:\n  Stream #0:0 -> #1:0 (copy)\nPress [q] to stop, [?] for help\n";
    const std::string two_listed =
        "\nOutput #1, null, to 'pipe:':\n  Stream #1:0: Audio: aac, 44100 Hz, mono, fltp\n"
        "  Stream #1:1: Audio: aac, 44100 Hz, 7.1, fltp\n    Stream #1:1: Audio: aac, 44100 "
        "Hz, 7.1, fltp\nStream mapping:\n  Stream #0:0 -> #1:0 (copy)\n  Stream #0:1 -> #1:1 "
        "(copy)\nPress [q] to stop, [?] for help\n";
    struct Case {
        const char* name;
        size_t sources;
        std::string planted;
        size_t tracks;
    };
    const Case cases[] = {
        {"one.mp4", 1, two_listed, 0},
        {"two.mp4", 2, one_listed, 2},
    };
    CountedFfmpeg ffmpeg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (size_t k = 0; k < c.sources; ++k)
            for (const std::string& a : lavfi(sine({0.1 * static_cast<double>(k + 1)}, 1.0)))
                args.push_back(a);
        for (size_t k = 0; k < c.sources; ++k) args.insert(args.end(), {"-map", std::to_string(k)});
        args.insert(args.end(), {"-c:a", "aac"});
        const std::string clean = dir.file(std::string("clean-") + c.name);
        testing::make_with_ffmpeg(args, clean);
        args.insert(args.end(), {"-movflags", "use_metadata_tags", "-metadata",
                                 "key" + c.planted + "=v", "-metadata", "title=t" + c.planted,
                                 "-metadata:s:a:0", "key" + c.planted + "=v"});
        const std::string hostile = dir.file(c.name);
        testing::make_with_ffmpeg(args, hostile);
        const MeasurementResult want = analyze_audio(clean);
        ffmpeg.starts();
        const MeasurementResult got = analyze_audio(hostile);
        EXPECT_EQ(ffmpeg.starts(), c.tracks > 1 ? 2u : 1u);
        ASSERT_FALSE(got.failure) << got.failure->text;
        ASSERT_EQ(got.tracks.size(), c.tracks);
        EXPECT_EQ(got.values, want.values);
        for (size_t k = 0; k < c.tracks; ++k)
            EXPECT_EQ(got.tracks[k].values, want.tracks[k].values);
    }
}

// Tags that ffmpeg prints as megabytes of lines before anything it decodes:
// read through as they stream, for the values of the same file without them.
TEST(RealFfmpegTracks, MegabytesOfTagsChangeNothing) {
    TempDir dir;
    // Each value's line breaks make ffmpeg print every line of it (it prints
    // at most 255 bytes of a line).
    std::string meta = ";FFMETADATA1\n";
    const std::string line(200, 'v');
    for (int key = 0; key < 40; ++key) {
        meta += "key" + std::to_string(key) + "=";
        for (int k = 0; k < 1000; ++k) meta += line + "\\\n";
        meta += "end\n";
    }
    const std::string tags = dir.write("tags.txt", meta);
    struct Case {
        const char* name;
        size_t sources;
    };
    for (const Case& c : {Case{"one.mka", 1}, Case{"two.mka", 2}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (size_t k = 0; k < c.sources; ++k)
            for (const std::string& a : lavfi(sine({0.1 * static_cast<double>(k + 1)}, 1.0)))
                args.push_back(a);
        std::vector<std::string> maps;
        for (size_t k = 0; k < c.sources; ++k) maps.insert(maps.end(), {"-map", std::to_string(k)});
        std::vector<std::string> plain = args;
        plain.insert(plain.end(), maps.begin(), maps.end());
        plain.insert(plain.end(), {"-c:a", "flac"});
        const std::string clean = dir.file(std::string("clean-") + c.name);
        testing::make_with_ffmpeg(plain, clean);
        args.insert(args.end(), {"-i", tags});
        args.insert(args.end(), maps.begin(), maps.end());
        args.insert(args.end(), {"-map_metadata", std::to_string(c.sources), "-c:a", "flac"});
        const std::string tagged = dir.file(c.name);
        testing::make_with_ffmpeg(args, tagged);
        ASSERT_GT(std::filesystem::file_size(tagged), 8'000'000u);
        const MeasurementResult want = analyze_audio(clean);
        const MeasurementResult got = analyze_audio(tagged);
        ASSERT_FALSE(got.failure) << got.failure->text;
        EXPECT_EQ(got.values, want.values);
        ASSERT_EQ(got.tracks.size(), want.tracks.size());
        for (size_t k = 0; k < got.tracks.size(); ++k) {
            EXPECT_EQ(got.tracks[k].values, want.tracks[k].values);
            EXPECT_EQ(got.tracks[k].track_label, want.tracks[k].track_label);
        }
    }
}

}  // namespace
}  // namespace quellaro
