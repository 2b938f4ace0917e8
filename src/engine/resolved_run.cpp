#include "engine/resolved_run.hpp"

#include <utility>

#include "engine/results_db.hpp"

namespace quellaro {

namespace {

ResolvedRun common_run(const CommandLine& line, MachineAllows machine, bool dual_mono) {
    ResolvedRun run;
    run.paths = line.paths;
    run.target = line.target_read;
    run.jobs_asked = line.jobs;
    run.machine = std::move(machine);
    run.meter.dual_mono = dual_mono;
    run.meter_key = settings_key(run.meter);
    return run;
}

}  // namespace

ScanRunResolution resolve_scan_run(const CommandLine& line, MachineAllows machine,
                                   const EnvironmentLookup& environment) {
    ScanRunResolution resolution;
    ResolvedRun run = common_run(line, std::move(machine), line.dual_mono);
    if (!run.target && (line.check || line.correct)) run.target = default_target();
    run.correct = line.correct;
    run.correction.limit = line.limit;
    run.correction.all = line.correct_all;
    run.overwrite = line.overwrite;
    run.keep_failed = line.keep_failed;
    run.check = line.check;
    if (line.output && *line.output != "-") run.output = line.output;
    run.curves = line.curves;
    run.json = line.json;
    run.report = line.report;
    // Named outputs take the place of standard output's CSV; -o - asks for
    // it beside them.
    run.csv_to_stdout = line.output ? *line.output == "-" : !line.json && !line.report;
    const int to_stdout =
        (run.csv_to_stdout ? 1 : 0) + (line.json == "-" ? 1 : 0) + (line.report == "-" ? 1 : 0);
    if (to_stdout > 1) {
        resolution.problem =
            "only one of -o, --json and --report may go to standard output (\"-\")";
        return resolution;
    }
    const ArchiveOptions& a = line.archive;
    run.database = a.db;
    run.files_from = a.files_from;
    run.null_separated = a.null_separated;
    run.recursive = a.recursive;
    run.shard = a.shard;
    run.retry_failed = a.retry_failed;
    run.verify_content = a.verify_content;
    run.merge = a.merge;
    if (a.shard_from_env) {
        const ShardFromEnvironment from_env = shard_from_environment(environment);
        if (!from_env.shard) {
            resolution.problem = "--shard-from-env: " + from_env.problem;
            return resolution;
        }
        run.shard = from_env.shard;
    }
    resolution.run = std::move(run);
    return resolution;
}

ResolvedRun resolve_window_run(const CommandLine& line, MachineAllows machine,
                               const Settings& saved) {
    ResolvedRun run = common_run(line, std::move(machine), saved.dual_mono);
    // "custom" alone: the remembered custom values.
    if (line.target && !run.target) run.target = saved.custom;
    return run;
}

}  // namespace quellaro
