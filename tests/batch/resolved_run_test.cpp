// The run each program executes, resolved once from its command line, the
// machine and (for the window) the saved preferences.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/command_line.hpp"
#include "engine/resolved_run.hpp"
#include "engine/results_db.hpp"
#include "engine/settings.hpp"
#include "engine/targets.hpp"

namespace quellaro {
namespace {

using Args = std::vector<std::string>;

// An environment without Slurm's variables.
std::optional<std::string> no_variable(const char*) {
    return std::nullopt;
}

// --target's name is read once in a run, while its command line is, and the
// run judges by what that read gave: the reader below marks its targets, so
// a target read again anywhere would come without the mark. --check alone
// reads no name (the default target is no name to read), and neither does
// the window's "custom" (the remembered values).
TEST(ResolvedRun, TheTargetIsReadOncePerRun) {
    struct Case {
        const char* what;
        bool window;
        Args args;
        int reads;
        const char* key;  // the run's target; nullptr for none
        bool marked;      // it came from the counted read
    };
    const Case cases[] = {
        {"scanner, --target", false, {"--target", "ebu-r128", "a.wav"}, 1, "ebu-r128", true},
        {"scanner, --target and --check",
         false,
         {"--check", "--target=podcast", "a.wav"},
         1,
         "podcast",
         true},
        {"scanner, custom values and --check",
         false,
         {"--target", "custom:integrated=-16,tolerance=1", "--check", "a.wav"},
         1,
         "custom",
         true},
        {"scanner, --check alone", false, {"--check", "a.wav"}, 0, "default", false},
        {"scanner, no target", false, {"a.wav"}, 0, nullptr, false},
        {"scanner, merge",
         false,
         {"merge", "--target", "streaming", "p.csv"},
         1,
         "streaming",
         true},
        {"window, --target", true, {"--target", "streaming", "x.wav"}, 1, "streaming", true},
        {"window, the remembered custom values", true, {"--target", "custom"}, 0, "custom", false},
        {"window, no target", true, {"x.wav"}, 0, nullptr, false},
    };
    Settings saved;
    saved.custom = *parse_custom_target("integrated=-20,tolerance=2").target;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int reads = 0;
        const TargetReader counted = [&](std::string_view name) {
            ++reads;
            ParsedTarget read = target_from_name(name);
            if (read.target) read.target->name = "read once";
            return read;
        };
        const CommandLine line = c.window ? parse_window_command_line(c.args, counted)
                                          : parse_scan_command_line(c.args, counted);
        ASSERT_EQ(line.action, CommandLine::Action::Run);
        const std::optional<Target> target =
            c.window ? resolve_window_run(line, {8, {}}, saved).target
                     : resolve_scan_run(line, {8, {}}, no_variable).run->target;
        EXPECT_EQ(reads, c.reads);
        if (!c.key) {
            EXPECT_FALSE(target);
            continue;
        }
        ASSERT_TRUE(target);
        EXPECT_EQ(target->key, c.key);
        EXPECT_EQ(target->name == "read once", c.marked);
    }
    // The remembered custom values are the saved ones.
    const ResolvedRun window =
        resolve_window_run(parse_window_command_line({"--target", "custom"}), {8, {}}, saved);
    EXPECT_EQ(window.target->integrated_centre, std::optional<double>(-20.0));
}

// A target that cannot be read is read once too, and the command line says
// why in the words and status of any usage error.
TEST(ResolvedRun, ABadTargetIsReadOnceAndIsAUsageError) {
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window" : "scanner");
        int reads = 0;
        const TargetReader counted = [&](std::string_view name) {
            ++reads;
            return target_from_name(name);
        };
        const Args args{"--target", "r128", "--check", "a.wav"};
        const CommandLine line =
            window ? parse_window_command_line({"--target", "r128", "a.wav"}, counted)
                   : parse_scan_command_line(args, counted);
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(line.action, CommandLine::Action::Usage);
        EXPECT_EQ(line.text.rfind(window ? "quellaro: unknown target 'r128' (the targets are: "
                                         : "quellaro-scan: unknown target 'r128' (the targets "
                                           "are: ",
                                  0),
                  0u)
            << line.text;
    }
}

// What the scanner's run holds besides its target: standard output as no
// file, the meter's options and their key, the share, the intake's way.
TEST(ResolvedRun, TheScannersRun) {
    ScanRunResolution got =
        resolve_scan_run(parse_scan_command_line({"-o", "-", "--dual-mono", "--jobs", "3", "--db",
                                                  "r.db", "--curves", "c", "a.wav"}),
                         {8, {}}, no_variable);
    ASSERT_TRUE(got.run);
    const ResolvedRun& run = *got.run;
    EXPECT_FALSE(run.output);
    EXPECT_EQ(run.curves, std::string("c"));
    EXPECT_EQ(run.database, std::string("r.db"));
    EXPECT_TRUE(run.meter.dual_mono);
    MeasureOptions dual;
    dual.dual_mono = true;
    EXPECT_EQ(run.meter_key, settings_key(dual));
    EXPECT_NE(run.meter_key, settings_key(MeasureOptions{}));
    EXPECT_FALSE(run.archive_intake());
    EXPECT_EQ(run.jobs().jobs, 3u);
    EXPECT_EQ(run.jobs(2).jobs, 2u);
    EXPECT_FALSE(run.check);
    EXPECT_FALSE(run.target);

    got = resolve_scan_run(parse_scan_command_line({"-o", "out.csv", "--shard", "2/3", "d"}),
                           {8, {}}, no_variable);
    ASSERT_TRUE(got.run);
    EXPECT_EQ(got.run->output, std::string("out.csv"));
    EXPECT_EQ(got.run->shard, (Shard{2, 3}));
    EXPECT_TRUE(got.run->archive_intake());
    EXPECT_EQ(got.run->meter_key, settings_key(MeasureOptions{}));
    EXPECT_EQ(got.run->jobs().jobs, 8u);

    // The share from Slurm's variables, read once while the run resolves.
    const std::map<std::string, std::string> slurm = {{"SLURM_ARRAY_TASK_ID", "4"},
                                                      {"SLURM_ARRAY_TASK_MIN", "3"},
                                                      {"SLURM_ARRAY_TASK_STEP", "1"},
                                                      {"SLURM_ARRAY_TASK_COUNT", "2"}};
    got = resolve_scan_run(parse_scan_command_line({"--shard-from-env", "d"}), {8, {}},
                           [&](const char* name) -> std::optional<std::string> {
                               const auto at = slurm.find(name);
                               if (at == slurm.end()) return std::nullopt;
                               return at->second;
                           });
    ASSERT_TRUE(got.run) << got.problem;
    EXPECT_EQ(got.run->shard, (Shard{2, 2}));
    got =
        resolve_scan_run(parse_scan_command_line({"--shard-from-env", "d"}), {8, {}}, no_variable);
    EXPECT_FALSE(got.run);
    EXPECT_EQ(got.problem.rfind("--shard-from-env: ", 0), 0u) << got.problem;
}

// The window's meter takes the saved dual mono; its jobs come from --jobs or
// the processors, as the scanner's do.
TEST(ResolvedRun, TheWindowsRun) {
    Settings saved;
    saved.dual_mono = true;
    ResolvedRun run =
        resolve_window_run(parse_window_command_line({"-j", "5", "x.wav", "f"}), {8, {}}, saved);
    EXPECT_TRUE(run.meter.dual_mono);
    EXPECT_EQ(run.paths, (Args{"x.wav", "f"}));
    EXPECT_EQ(run.jobs().jobs, 5u);
    run = resolve_window_run(parse_window_command_line({}), {6, {}}, Settings{});
    EXPECT_FALSE(run.meter.dual_mono);
    EXPECT_EQ(run.jobs().jobs, 6u);
    EXPECT_FALSE(run.target);
}

}  // namespace
}  // namespace quellaro
