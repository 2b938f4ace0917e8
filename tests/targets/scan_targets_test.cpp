// quellaro-scan --target and --check as a user runs them: the real ffmpeg on
// signals made just inside and just outside each kind of limit, and the fake
// ffmpeg for the exit statuses, where a file must fail to be measured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "measure/process.hpp"
#include "test_support.hpp"

namespace quellaro::testing {
namespace {

// A stereo 48 kHz float WAV from an expression of t in ffmpeg's aevalsrc.
void make_signal(const std::string& path, const std::string& expression, double seconds) {
    char length[32];
    std::snprintf(length, sizeof length, "%g", seconds);
    process::Outcome outcome = process::run(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=" + expression + ":s=48000:c=stereo:d=" + length, "-c:a", "pcm_f32le", path},
        {});
    const auto* finished = std::get_if<process::Finished>(&outcome);
    ASSERT_TRUE(finished && finished->exit_status == 0) << path << ": " << expression;
}

// A 1 kHz sine on both channels reads as loud, in LUFS, as its peak is in
// dBFS (the K-weighting and the two channels cancel the sine's 3 dB), so
// an amplitude for a loudness is 10^(L/20).
std::string amplitude(double lufs) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::pow(10.0, lufs / 20.0));
    return text;
}

std::string sine(double lufs) {
    return amplitude(lufs) + "*sin(2*PI*1000*t)";
}

// The fields of the CSV line whose first field is `name` (no quoting in
// these names), without the line's end.
std::vector<std::string> fields_of(const std::string& csv, const std::string& name) {
    const size_t start = csv.find("\r\n" + name + ",");
    if (start == std::string::npos) return {};
    const size_t end = csv.find("\r\n", start + 2);
    const std::string line = csv.substr(start + 2, end - start - 2);
    // A custom target's column holds its values, commas and all, quoted.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

enum Column { NAME, PATH, LUFS, TP, LRA, ERROR, TARGET, VERDICT, REASON, MAX_M, MAX_S, LENGTH };

struct SignalCase {
    const char* name;
    std::string expression;
    double seconds;
    const char* verdict;
    const char* reason;
};

void expect_verdicts(const std::string& target, const std::string& shown_name,
                     const std::vector<SignalCase>& cases) {
    TempDir dir;
    std::vector<std::string> args{"--target", target};
    for (const SignalCase& c : cases) {
        make_signal(dir.file(c.name), c.expression, c.seconds);
        args.push_back(dir.file(c.name));
    }
    const ProgramRun run = scan(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        run.out.starts_with("\xEF\xBB\xBF"
                            "File Name,File Path,LUFS,TP,LRA,Error,Target,Verdict,Reason,"
                            "Max momentary,Max short-term,Length,Track,Dual mono\r\n"))
        << run.out;
    for (const SignalCase& c : cases) {
        const std::vector<std::string> f = fields_of(run.out, c.name);
        ASSERT_EQ(f.size(), 14u) << c.name << "\n" << run.out;
        EXPECT_EQ(f[TARGET], shown_name) << c.name;
        EXPECT_EQ(f[VERDICT], c.verdict) << c.name << "\n" << run.out;
        EXPECT_EQ(f[REASON], c.reason) << c.name << "\n" << run.out;
        // The meter's extras come along, without --curves.
        EXPECT_FALSE(f[MAX_M].empty()) << c.name;
        EXPECT_FALSE(f[MAX_S].empty()) << c.name;
        char length[32];
        std::snprintf(length, sizeof length, "%.1f", c.seconds);
        EXPECT_EQ(f[LENGTH], length) << c.name;
    }
}

// EBU R 128: -23 LUFS +/- 0.5 LU.
TEST(ScanTargets, IntegratedLoudnessJustInsideAndOutside) {
    expect_verdicts("ebu-r128", "EBU R 128",
                    {{"inside.wav", sine(-22.7), 6, "Pass", ""},
                     {"loud.wav", sine(-22.2), 6, "Fail", "0.3 LU too loud"},
                     {"quiet.wav", sine(-23.8), 6, "Fail", "0.3 LU too quiet"}});
}

// Streaming: -14 LUFS +/- 1 LU, true peak at most -1 dBTP. A sine at -14
// LUFS with a 2 ms swell (whole cycles, so no edge adds a peak) up to a peak
// of 0.87 (-1.2 dBTP) or 0.92 (-0.7 dBTP), too short to move the loudness.
TEST(ScanTargets, TruePeakJustUnderAndOverItsLimit) {
    auto swell = [](const char* extra) {
        return "0.2*sin(2*PI*1000*t)+if(between(t\\,2\\,2.002)\\," + std::string(extra) +
               "*sin(2*PI*1000*t)\\,0)";
    };
    expect_verdicts("streaming", "Streaming (-14 LUFS)",
                    {{"under.wav", swell("0.67"), 6, "Pass", ""},
                     {"over.wav", swell("0.72"), 6, "Fail", "true peak 0.3 dB over"}});
}

// EBU R 128 s1: short-term loudness at most -18 LUFS. A 4 s burst at -18.3
// or -17.7 LUFS in 24 s of a quieter sine, set so that the programme stays
// at -23 LUFS: only the burst decides.
TEST(ScanTargets, ShortTermMaximumJustUnderAndOverItsLimit) {
    auto burst = [](double loud, double quiet) {
        return "if(between(t\\,10\\,14)\\," + amplitude(loud) + "\\," + amplitude(quiet) +
               ")*sin(2*PI*1000*t)";
    };
    expect_verdicts("ebu-r128-s1", "EBU R 128 s1 (short-form)",
                    {{"under.wav", burst(-18.3, -25.148), 24, "Pass", ""},
                     {"over.wav", burst(-17.7, -25.82), 24, "Fail", "short-term max 0.3 LU over"}});
}

// A custom limit on loudness range: 10 s at -20 LUFS and 10 s at -28 in
// turn read as a range of 8.0 LU.
TEST(ScanTargets, LoudnessRangeJustUnderAndOverACustomLimit) {
    const std::string alternating = "if(lt(mod(t\\,20)\\,10)\\," + amplitude(-20) + "\\," +
                                    amplitude(-28) + ")*sin(2*PI*1000*t)";
    expect_verdicts("custom:integrated-min=-30,integrated-max=-15,lra=8.3",
                    "Custom (integrated-min=-30.0,integrated-max=-15.0,true-peak=-1.0,lra=8.3)",
                    {{"range.wav", alternating, 60, "Pass", ""}});
    expect_verdicts("custom:integrated-min=-30,integrated-max=-15,lra=7.7",
                    "Custom (integrated-min=-30.0,integrated-max=-15.0,true-peak=-1.0,lra=7.7)",
                    {{"range.wav", alternating, 60, "Fail", "loudness range 0.3 LU over"}});
}

// ---- exit statuses, with the fake ffmpeg ----------------------------------

struct StatusCase {
    const char* what;
    std::vector<std::string> files;  // "pass", "fail" (its target) or "broken" (unmeasured)
    std::vector<std::string> options;
    int status;
    const char* closing;  // a part of standard error's last line
};

TEST(ScanCheck, ExitStatusesCombineAsDocumented) {
    const StatusCase cases[] = {
        {"every file passes", {"pass", "pass"}, {"--check"}, 0, "; 2 of 2 pass Default"},
        {"a file fails the default target", {"pass", "fail"}, {"--check"}, 3, "; 1 of 2 pass"},
        {"a file fails a named target",
         {"pass", "fail"},
         {"--target", "podcast", "--check"},
         3,
         "; 0 of 2 pass Podcast (-16 LUFS)"},
        {"without --check a failing file is no failure",
         {"fail"},
         {"--target", "ebu-r128"},
         0,
         "; 0 of 1 pass EBU R 128"},
        {"an unmeasured file says 1 before any verdict's 3",
         {"fail", "broken"},
         {"--check"},
         1,
         "1 failed; 0 of 1 pass"},
        {"an unmeasured file among passing ones",
         {"pass", "broken"},
         {"--check"},
         1,
         "1 failed; 1 of 1 pass"},
        {"no target, no verdict words", {"fail"}, {}, 0, "Completed: 1 file"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeFfmpegOnPath fake;
        std::vector<std::string> args = c.options;
        int n = 0;
        for (const std::string& kind : c.files) {
            const std::string file = dir.write(std::to_string(++n) + kind + ".wav", "");
            dir.write(std::to_string(n) + kind + ".wav.fake",
                      kind == "pass"   ? fake_measured("-20.0", "-3.0")
                      : kind == "fail" ? fake_measured("-10.0", "-3.0")
                                       : "exit 1\n---\nInvalid data found\n");
            args.push_back(file);
        }
        const ProgramRun run = scan(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.closing), std::string::npos) << run.err;
        const bool verdicts = !c.options.empty();
        EXPECT_EQ(run.out.find(",Target,Verdict,") != std::string::npos, verdicts) << run.out;
        if (!verdicts) {
            EXPECT_EQ(run.err.find(" pass "), std::string::npos) << run.err;
        }
    }
}

TEST(ScanCheck, ListAndUsageErrorsNeedNoFile) {
    const ProgramRun list = scan({"--list-targets"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.err.empty()) << list.err;
    for (const char* key :
         {"default ", "ebu-r128 ", "ebu-r128-live ", "ebu-r128-s1 ", "ebu-r128-s1-momentary ",
          "atsc-a85 ", "op-59 ", "arib-tr-b32 ", "streaming ", "podcast ", "amazon-alexa ",
          "netflix-programme-qc ", "custom "})
        EXPECT_NE(("\n" + list.out).find(std::string("\n") + key), std::string::npos) << key << "\n"
                                                                                      << list.out;
    // The names' column is as wide as the longest name, the Netflix one.
    EXPECT_NE(list.out.find("EBU R 128 s1 (short-form)" + std::string(23, ' ') +
                            "integrated -23.0 LUFS +/- 0.5 LU, true "
                            "peak <= -1.0 dBTP, short-term max <= -18.0 LUFS\n"),
              std::string::npos)
        << list.out;

    TempDir dir;
    const std::string file = dir.write("a.wav", "");
    FakeFfmpegOnPath fake;
    const ProgramRun unknown = scan({"--target", "bbc", file});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.out.empty());
    EXPECT_NE(unknown.err.find("quellaro-scan: unknown target 'bbc' (the targets are: default, "
                               "ebu-r128,"),
              std::string::npos)
        << unknown.err;
    const ProgramRun nonsense =
        scan({"--target", "custom:integrated=-16,tolerance=1,true-peak=5", file});
    EXPECT_EQ(nonsense.status, 2);
    EXPECT_NE(nonsense.err.find("quellaro-scan: true-peak: above +3 dBTP"), std::string::npos)
        << nonsense.err;
    // Nothing was measured for either.
    EXPECT_TRUE(fake.runs().empty());
}

// The Length column: the decoded length to a tenth, rounded (a half going
// up), not the meter's last whole 100 ms step.
TEST(ScanTargets, LengthIsTheDecodedLengthRounded) {
    TempDir dir;
    const std::pair<const char*, double> cases[] = {
        {"6.4", 6.39}, {"6.4", 6.35}, {"6.3", 6.34}, {"6.0", 6.0}};
    std::vector<std::string> args{"--target", "ebu-r128"};
    for (const auto& [shown, seconds] : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "len%.2f.wav", seconds);
        make_signal(dir.file(name), sine(-23.0), seconds);
        args.push_back(dir.file(name));
    }
    const ProgramRun run = scan(args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto& [shown, seconds] : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "len%.2f.wav", seconds);
        const std::vector<std::string> f = fields_of(run.out, name);
        ASSERT_EQ(f.size(), 14u) << name << "\n" << run.out;
        EXPECT_EQ(f[LENGTH], shown) << name;
    }
}

}  // namespace
}  // namespace quellaro::testing
