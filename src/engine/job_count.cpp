#include "engine/job_count.hpp"

#include <algorithm>

#include "measure/threads.hpp"

namespace quellaro {

MachineAllows this_machine() {
    return {reported_processors(), fit_jobs_to_open_files};
}

JobCount fit_job_count(unsigned asked, const MachineAllows& machine, size_t files) {
    const unsigned chosen = asked > 0 ? asked : thread_count_for(machine.processors).threads;
    JobCount count;
    count.wanted = static_cast<unsigned>(std::clamp<size_t>(files, 1, std::max(chosen, 1u)));
    count.jobs = count.wanted;
    // Past the limit on open files a measurement would fail for want of a
    // descriptor, through no fault of its file. One measurement always runs.
    if (count.wanted > 1 && machine.fit_open_files) {
        const JobsFit fit = machine.fit_open_files(count.wanted);
        if (fit.jobs < count.wanted) {
            count.jobs = std::max(fit.jobs, 1u);
            count.open_file_limit = fit.limit;
        }
    }
    return count;
}

std::string job_count_note(const JobCount& count) {
    if (!count.lowered()) return {};
    return "measuring " + std::to_string(count.jobs) + (count.jobs == 1 ? " file" : " files") +
           " at once, not " + std::to_string(count.wanted) + ": the limit on open files is " +
           std::to_string(count.open_file_limit) + " (ulimit -n)";
}

}  // namespace quellaro
