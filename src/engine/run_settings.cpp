#include "engine/run_settings.hpp"

#include <algorithm>

#include "measure/threads.hpp"

namespace quellaro {

MachineAllows this_machine() {
    return {reported_processors(), fit_jobs_to_open_files};
}

RunSettings resolve_run_settings(unsigned asked, const MachineAllows& machine, size_t files) {
    const unsigned chosen = asked > 0 ? asked : thread_count_for(machine.processors).threads;
    RunSettings settings;
    settings.wanted = static_cast<unsigned>(std::clamp<size_t>(files, 1, std::max(chosen, 1u)));
    settings.jobs = settings.wanted;
    // Past the limit on open files a measurement would fail for want of a
    // descriptor, through no fault of its file. One measurement always runs.
    if (settings.wanted > 1 && machine.fit_open_files) {
        const JobsFit fit = machine.fit_open_files(settings.wanted);
        if (fit.jobs < settings.wanted) {
            settings.jobs = std::max(fit.jobs, 1u);
            settings.open_file_limit = fit.limit;
        }
    }
    return settings;
}

std::string run_settings_note(const RunSettings& settings) {
    if (!settings.lowered()) return {};
    return "measuring " + std::to_string(settings.jobs) +
           (settings.jobs == 1 ? " file" : " files") + " at once, not " +
           std::to_string(settings.wanted) + ": the limit on open files is " +
           std::to_string(settings.open_file_limit) + " (ulimit -n)";
}

}  // namespace quellaro
