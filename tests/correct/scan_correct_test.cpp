// quellaro-scan --correct with the real ffmpeg on generated signals: each
// copy measured again by the project's own measurement, probed with ffprobe
// and compared with its original; and the places a copy must never go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "measure/measurement.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

constexpr double CENTRE = -23.0;
constexpr double CEILING = -1.0;

std::vector<std::string> lavfi(const std::string& source) {
    return {"-f", "lavfi", "-i", source};
}

// A stereo 1 kHz tone of the given peak amplitude, 4 s at `rate`.
std::string tone(double amplitude, int rate = 48000, const std::string& channels = "2") {
    const std::string wave = std::to_string(amplitude) + "*sin(2*PI*1000*t)";
    std::string exprs = wave;
    if (channels == "2") exprs += "|" + wave;
    return "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) + ":d=4";
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

ProgramRun run_in(const TempDir& dir, const std::vector<std::string>& args) {
    return testing::scan(args, {.folder = dir.path().string()});
}

ProgramRun run_tool(const std::vector<std::string>& argv) {
    return testing::run_program(argv);
}

// What ffprobe says of a file that the copy must keep: every stream's kind,
// codec, format, rate, bit depth, layout and dispositions, in order, the
// tags and the chapters. Tags the muxer writes of its own are left out: the
// library's name, and Matroska's DURATION, which for a re-encoded lossy
// track counts the encoder's own padding.
std::string kept_properties(const std::string& path, bool drop_replaygain = false) {
    const ProgramRun run = run_tool(
        {"ffprobe", "-v", "error", "-show_chapters", "-show_entries",
         "stream=index,codec_type,codec_name,sample_rate,sample_fmt,bits_per_raw_sample,"
         "channel_layout,width,height:stream_disposition:stream_tags:format_tags:format=format_"
         "name,nb_streams",
         "-of", "flat", path});
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("tags.encoder") != std::string::npos ||
            line.find("tags.ENCODER") != std::string::npos ||
            line.find("tags.DURATION") != std::string::npos)
            continue;
        if (drop_replaygain && line.find("REPLAYGAIN") != std::string::npos) continue;
        kept += line + "\n";
    }
    return kept;
}

// Each video packet as the file holds it: its times, size, flags and a hash
// of its bytes.
std::string video_packets(const std::string& path) {
    const ProgramRun run = run_tool(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-show_data_hash", "MD5",
         "-show_entries", "packet=pts,dts,duration,size,flags,data_hash", "-of", "compact", path});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

struct Format {
    const char* name;
    const char* extension;
    bool lossy;
    bool video;
    // The ffmpeg arguments that make the file from a tone's lavfi source.
    std::function<std::vector<std::string>(const std::string& tone, const TempDir& dir)> make;
};

const std::vector<Format>& formats() {
    static const std::vector<Format> all = {
        {"wav16", ".wav", false, false,
         [](const std::string& t, const TempDir&) {
             return concat({lavfi(t), {"-c:a", "pcm_s16le", "-metadata", "title=Sixteen"}});
         }},
        {"wav24", ".wav", false, false,
         [](const std::string& t, const TempDir&) {
             return concat({lavfi(t), {"-c:a", "pcm_s24le", "-metadata", "artist=Someone"}});
         }},
        {"flac", ".flac", false, false,
         [](const std::string& t, const TempDir&) {
             return concat({lavfi(t),
                            {"-c:a", "flac", "-sample_fmt", "s32", "-metadata", "title=Flac",
                             "-metadata", "REPLAYGAIN_TRACK_GAIN=+3.00 dB"}});
         }},
        {"mp3", ".mp3", true, false,
         [](const std::string& t, const TempDir&) {
             return concat(
                 {lavfi(t), {"-c:a", "libmp3lame", "-b:a", "160k", "-metadata", "title=Lame"}});
         }},
        {"opus", ".opus", true, false,
         [](const std::string& t, const TempDir&) {
             return concat({lavfi(t), {"-c:a", "libopus", "-b:a", "96k"}});
         }},
        // AAC in MP4 with a cover picture.
        {"cover", ".mp4", true, false,
         [](const std::string& t, const TempDir&) {
             return concat({lavfi(t),
                            lavfi("color=red:s=32x32:d=1"),
                            {"-map", "0", "-map", "1", "-frames:v", "1", "-c:a", "aac", "-b:a",
                             "128k", "-c:v", "png", "-disposition:v", "attached_pic", "-metadata",
                             "artist=Someone"}});
         }},
        // Video, two audio tracks (one lossless, one lossy), subtitles and
        // chapters.
        {"film", ".mkv", true, true,
         [](const std::string& t, const TempDir& dir) {
             const std::string srt =
                 dir.write("subs.srt", "1\n00:00:00,500 --> 00:00:02,000\nHello\n");
             const std::string meta = dir.write(
                 "chapters.txt",
                 ";FFMETADATA1\ntitle=Film\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\n"
                 "title=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4000\ntitle=Two\n");
             return concat({lavfi("testsrc=s=64x48:r=10:d=4"),
                            lavfi(t),
                            lavfi(tone(0.0707, 48000, "1")),
                            {"-i", srt, "-i", meta},
                            {"-map",
                             "0",
                             "-map",
                             "1",
                             "-map",
                             "2",
                             "-map",
                             "3",
                             "-map_metadata",
                             "4",
                             "-map_chapters",
                             "4",
                             "-c:v",
                             "mpeg4",
                             "-c:a:0",
                             "flac",
                             "-c:a:1",
                             "aac",
                             "-c:s",
                             "srt",
                             "-metadata:s:a:1",
                             "language=eng",
                             "-disposition:a:1",
                             "0"}});
         }},
    };
    return all;
}

// Each format, too quiet and too loud: a copy of every track at -23 LUFS
// (within 0.1 LU; 0.2 LU for a lossy codec, whose encoder moves the level by
// a few tenths beyond any gain, and which the copy's second writing makes up
// for), its true peak at most the ceiling, everything else as it was, and
// the original's bytes unchanged.
TEST(ScanCorrect, EveryFormatKeepsAllButTheLevel) {
    TempDir dir;
    fs::create_directory(dir.path() / "in");
    std::vector<std::pair<const Format*, std::string>> files;
    for (const Format& format : formats()) {
        for (const auto& [level, amplitude] : {std::pair{"quiet", 0.02}, std::pair{"loud", 0.4}}) {
            const std::string name = std::string(format.name) + "-" + level + format.extension;
            testing::make_with_ffmpeg(format.make(tone(amplitude), dir), dir.file("in/" + name));
            files.emplace_back(&format, name);
        }
    }
    std::vector<std::string> originals;
    for (const auto& [format, name] : files)
        originals.push_back(testing::read_bytes(dir.file("in/" + name)));

    const ProgramRun run =
        run_in(dir, {"--target", "ebu-r128", "--correct", "out", "-o", "report.csv", "in"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(std::to_string(files.size()) +
                           " corrected, 0 already passing, 0 could not be corrected"),
              std::string::npos)
        << run.err;

    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [format, name] = files[i];
        const std::string original = dir.file("in/" + name);
        const std::string copy = dir.file("out/" + name);
        EXPECT_EQ(testing::read_bytes(original), originals[i]) << name;
        ASSERT_TRUE(fs::is_regular_file(copy)) << name;
        const MeasurementResult measured = analyze_audio(copy);
        std::vector<MeasurementResult> tracks = measured.tracks;
        if (tracks.empty()) tracks.push_back(measured);
        const double tolerance = format->lossy ? 0.2 : 0.1;
        for (const MeasurementResult& track : tracks) {
            ASSERT_FALSE(track.failure) << name << ": " << track.failure->text;
            ASSERT_TRUE(track.values.integrated_lufs && track.values.true_peak) << name;
            EXPECT_NEAR(*track.values.integrated_lufs, CENTRE, tolerance + 1e-9)
                << name << " track " << track.track;
            EXPECT_LE(*track.values.true_peak, CEILING) << name << " track " << track.track;
        }
        EXPECT_EQ(kept_properties(copy), kept_properties(original, true)) << name;
        if (format->video) {
            EXPECT_EQ(video_packets(copy), video_packets(original)) << name;
        }
    }
    // No temporary copy is left in the folder.
    for (const auto& entry : fs::directory_iterator(dir.path() / "out"))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

int count_entries(const fs::path& folder) {
    return static_cast<int>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Clicks on a quiet tone: the gain to the centre would lift the clicks'
// true peak over the ceiling.
void make_peaky(const std::string& path) {
    testing::make_with_ffmpeg(
        concat({lavfi("aevalsrc=exprs=0.05*sin(2*PI*1000*t)+0.65*lt(mod(t\\,1)\\,0.0003)*sin(2*"
                      "PI*3000*t):s=48000:d=6"),
                {"-c:a", "pcm_s16le"}}),
        path);
}

TEST(ScanCorrect, PeakLimitedGainAndTheLimiter) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int status;
        bool copy_kept;
        const char* note;
    };
    const Case cases[] = {
        {"the gain stops at the ceiling; the copy fails and is removed",
         {},
         1,
         false,
         "too quiet: true peak limits the gain"},
        {"kept when asked", {"--keep-failed"}, 1, true, "too quiet: true peak limits the gain"},
        {"the limiter after the full gain passes", {"--limit"}, 0, true, ",Pass,"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        make_peaky(dir.file("peaky.wav"));
        std::vector<std::string> args = {"--target", "ebu-r128", "--correct", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("peaky.wav");
        const ProgramRun run = run_in(dir, args);
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
        EXPECT_NE(run.out.find(c.note), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_EQ(fs::exists(dir.file("out/peaky.wav")), c.copy_kept) << c.what;
        EXPECT_EQ(count_entries(dir.path() / "out"), c.copy_kept ? 1 : 0) << c.what;
        if (!c.copy_kept) continue;
        const MeasurementResult copy = analyze_audio(dir.file("out/peaky.wav"));
        ASSERT_TRUE(copy.values.true_peak) << c.what;
        EXPECT_LE(*copy.values.true_peak, CEILING) << c.what;
        if (c.options.empty() || c.options[0] == "--keep-failed")
            EXPECT_GE(*copy.values.true_peak, CEILING - 0.1) << c.what;
        else
            EXPECT_NEAR(*copy.values.integrated_lufs, CENTRE, 0.5) << c.what;
    }
}

// A WAV of DSP Group's TrueSpeech (8 kHz mono, blocks of 32 bytes for 240
// samples), which ffmpeg decodes and has no encoder for: fixed noise bytes
// decode to a loud noise, so it fails its target.
std::string truespeech_wav() {
    std::string data;
    unsigned state = 1;
    for (int i = 0; i < 32 * 50; ++i) {
        state = state * 1103515245u + 12345u;
        data += static_cast<char>((state >> 16) & 0xFF);
    }
    const auto u16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8 & 0xFF)}; };
    const auto u32 = [&](unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); };
    std::string fmt = u16(0x22) + u16(1) + u32(8000) + u32(1067) + u16(32) + u16(1) + u16(32) +
                      u16(1) + u16(240) + std::string(28, '\0');
    const std::string chunks = "fmt " + u32(static_cast<unsigned>(fmt.size())) + fmt + "data" +
                               u32(static_cast<unsigned>(data.size())) + data;
    return "RIFF" + u32(static_cast<unsigned>(4 + chunks.size())) + "WAVE" + chunks;
}

// Places no copy may go, and a copy no ffmpeg can write: each named, and
// nothing left behind.
TEST(ScanCorrect, Refusals) {
    struct Case {
        const char* what;
        // Makes the inputs in in/ and whatever waits in out/; the folder to
        // name for --correct.
        std::function<std::string(const TempDir&)> prepare;
        std::vector<std::string> options;
        int status;
        const char* message;
        bool unprivileged = false;
    };
    const auto quiet = [](const TempDir& d) {
        fs::create_directory(d.path() / "in");
        fs::create_directory(d.path() / "out");
        testing::make_with_ffmpeg(concat({lavfi(tone(0.02)), {"-c:a", "pcm_s16le"}}),
                                  d.file("in/a.wav"));
    };
    const Case cases[] = {
        {"the input's own folder",
         [&](const TempDir& d) {
             quiet(d);
             return std::string("in");
         },
         {},
         2,
         "--correct in holds input files, whose names the copies would take: in/a.wav"},
        {"a hard link to the input",
         [&](const TempDir& d) {
             quiet(d);
             fs::create_hard_link(d.path() / "in/a.wav", d.path() / "out/a.wav");
             return std::string("out");
         },
         {"--overwrite"},
         1,
         "the copy would overwrite an input file: out/a.wav"},
        {"a symbolic link to the input",
         [&](const TempDir& d) {
             quiet(d);
             fs::create_symlink("../in/a.wav", d.path() / "out/a.wav");
             return std::string("out");
         },
         {"--overwrite"},
         1,
         "the copy would overwrite an input file: out/a.wav"},
        {"a file of that name already there",
         [&](const TempDir& d) {
             quiet(d);
             d.write("out/a.wav", "someone's file\n");
             return std::string("out");
         },
         {},
         1,
         "a file of that name is already there: out/a.wav (left as it is)"},
        {"a codec this ffmpeg decodes but cannot encode",
         [&](const TempDir& d) {
             fs::create_directory(d.path() / "in");
             fs::create_directory(d.path() / "out");
             d.write("in/a.wav", truespeech_wav());
             return std::string("out");
         },
         {},
         1,
         "not corrected: this ffmpeg has no encoder for truespeech"},
        {"a read-only folder",
         [&](const TempDir& d) {
             quiet(d);
             fs::permissions(d.path(), fs::perms(0755));
             fs::permissions(d.path() / "in", fs::perms(0755));
             fs::permissions(d.path() / "in/a.wav", fs::perms(0644));
             fs::permissions(d.path() / "out", fs::perms(0555));
             return std::string("out");
         },
         {},
         2,
         "cannot write into the folder out: Permission denied",
         true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string folder = c.prepare(dir);
        const std::string input = testing::read_bytes(dir.file("in/a.wav"));
        std::set<std::string> before;
        for (const auto& entry : fs::directory_iterator(dir.path() / folder))
            before.insert(entry.path().filename().string() + "=" +
                          testing::read_bytes(entry.path().string()));
        std::vector<std::string> args = {"--target", "ebu-r128", "--correct", folder};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("in/a.wav");
        ProgramRun run;
        {
            std::optional<testing::UnprivilegedWhileInScope> unprivileged;
            if (c.unprivileged) {
                unprivileged.emplace();
                if (geteuid() == 0) {
                    std::cout << "skipped, as permissions do not bind this user: " << c.what
                              << "\n";
                    continue;
                }
            }
            run = run_in(dir, args);
        }
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
        EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << c.what << "\n"
                                                                          << run.err << run.out;
        EXPECT_EQ(testing::read_bytes(dir.file("in/a.wav")), input) << c.what;
        std::set<std::string> after;
        for (const auto& entry : fs::directory_iterator(dir.path() / folder))
            after.insert(entry.path().filename().string() + "=" +
                         testing::read_bytes(entry.path().string()));
        EXPECT_EQ(after, before) << c.what;
    }
}

// Without --correct the CSV with verdicts keeps its columns: the copy's
// columns come with the copies alone.
TEST(ScanCorrect, OtherCsvsKeepTheirColumns) {
    TempDir dir;
    testing::make_with_ffmpeg(concat({lavfi(tone(0.02)), {"-c:a", "pcm_s16le"}}),
                              dir.file("a.wav"));
    const ProgramRun plain = run_in(dir, {"--target", "ebu-r128", "a.wav"});
    EXPECT_EQ(plain.out.find("Gain"), std::string::npos);
    const ProgramRun corrected = run_in(dir, {"--target", "ebu-r128", "--correct", "out", "a.wav"});
    EXPECT_EQ(corrected.status, 0) << corrected.err;
    const std::string first_line = plain.out.substr(0, plain.out.find("\r\n"));
    EXPECT_EQ(corrected.out.substr(0, corrected.out.find("\r\n")),
              first_line +
                  ",Gain,Corrected integrated,Corrected true peak,Corrected verdict,Correction,"
                  "Copy");
    EXPECT_NE(corrected.out.find(",11.0,-23.0,-23.0,Pass,,out/a.wav\r\n"), std::string::npos)
        << corrected.out;
}

// A disk that fills up while the copy is written (a real small tmpfs): the
// file is named as not corrected, with ffmpeg's words, and no partial copy
// is left; the original is untouched.
TEST(ScanCorrect, AFullDiskLeavesNoPartialCopy) {
    testing::SmallDisk disk(64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    TempDir dir;
    testing::make_with_ffmpeg(concat({lavfi(tone(0.02)), {"-c:a", "pcm_s16le"}}),
                              dir.file("a.wav"));
    const std::string original = testing::read_bytes(dir.file("a.wav"));
    const ProgramRun run = testing::scan(
        {"--target", "ebu-r128", "--correct", disk.path().string(), dir.file("a.wav")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("not corrected: ffmpeg could not write the copy"), std::string::npos)
        << run.out;
    EXPECT_EQ(count_entries(disk.path()), 0);
    EXPECT_EQ(testing::read_bytes(dir.file("a.wav")), original);
}

// An interruption while a copy is written: the scanner ends with 130 and the
// unverified copy is gone with it.
TEST(ScanCorrect, InterruptedCopyLeavesNothing) {
    TempDir dir;
    // Long enough that the copy takes a few seconds to write.
    testing::make_with_ffmpeg(
        concat({lavfi("aevalsrc=exprs=0.02*sin(2*PI*1000*t)|0.02*sin(2*PI*1000*t):s=48000:d=400"),
                {"-c:a", "flac"}}),
        dir.file("long.flac"));
    fs::create_directory(dir.path() / "out");
    const pid_t scanner =
        testing::spawn({QUELLARO_SCAN, "--target", "ebu-r128", "--correct", "out", "long.flac"},
                       {.out = "/dev/null", .err = "/dev/null", .folder = dir.path().string()});
    ASSERT_GT(scanner, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < until) {
        for (const auto& entry : fs::directory_iterator(dir.path() / "out"))
            writing = writing || fs::file_size(entry.path()) > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing) << "no copy was being written";
    kill(scanner, SIGINT);
    EXPECT_EQ(testing::wait_for_exit(scanner), 130);
    EXPECT_EQ(count_entries(dir.path() / "out"), 0);
}

// With --db, each file's correction is kept as it ends: a run resumed or run
// again takes what still holds (same target, method and folder, the copy
// unchanged) instead of copying again, and its CSV carries the same
// corrections; a copy gone or another folder is corrected anew.
TEST(ScanCorrect, TheResultsDatabaseKeepsCorrectionsAcrossRuns) {
    TempDir dir;
    for (const char* name : {"a.wav", "c.wav"})
        testing::make_with_ffmpeg(concat({lavfi(tone(0.02)), {"-c:a", "pcm_s16le"}}),
                                  dir.file(name));
    const std::vector<std::string> args = {"--db",      "r.db", "--target", "ebu-r128",
                                           "--correct", "out",  "a.wav",    "c.wav"};
    const ProgramRun first = run_in(dir, args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(",Pass,,out/a.wav\r\n"), std::string::npos) << first.out;
    const auto written = fs::last_write_time(dir.path() / "out/a.wav");

    const ProgramRun again = run_in(dir, args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_NE(again.err.find("quellaro-scan: 2 files not corrected again: the results database "
                             "holds their corrections, their copies unchanged\n"),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find("2 corrected, 0 already passing, 0 could not be corrected"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(fs::last_write_time(dir.path() / "out/a.wav"), written);

    fs::remove(dir.path() / "out/c.wav");
    const ProgramRun one_gone = run_in(dir, args);
    EXPECT_EQ(one_gone.status, 0) << one_gone.err;
    EXPECT_EQ(one_gone.out, first.out);
    EXPECT_NE(one_gone.err.find("quellaro-scan: 1 file not corrected again"), std::string::npos)
        << one_gone.err;
    EXPECT_TRUE(fs::exists(dir.path() / "out/c.wav"));

    std::vector<std::string> elsewhere = args;
    elsewhere[5] = "out2";
    const ProgramRun other_folder = run_in(dir, elsewhere);
    EXPECT_EQ(other_folder.status, 0) << other_folder.err;
    EXPECT_EQ(other_folder.err.find("not corrected again"), std::string::npos) << other_folder.err;
    EXPECT_EQ(count_entries(dir.path() / "out2"), 2);
}

// Two inputs of one name from two folders: the first is copied, the second
// named, even with --overwrite, rather than written over the first's copy.
TEST(ScanCorrect, TwoInputsOfOneName) {
    TempDir dir;
    for (const char* folder : {"one", "two"}) {
        fs::create_directory(dir.path() / folder);
        testing::make_with_ffmpeg(concat({lavfi(tone(0.02)), {"-c:a", "pcm_s16le"}}),
                                  dir.file(std::string(folder) + "/a.wav"));
    }
    const ProgramRun run = run_in(
        dir, {"--target", "ebu-r128", "--correct", "out", "--overwrite", "one/a.wav", "two/a.wav"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("not corrected: another input of this name takes the copy's name "
                           "out/a.wav"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("1 corrected, 0 already passing, 1 could not be corrected"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(count_entries(dir.path() / "out"), 1);
}

}  // namespace
}  // namespace quellaro
