// How many files a run measures at once, decided once from what the user
// asked for and what the machine allows: the window and the scanner both
// take their figure from here, and tell the user in the same words when the
// machine allowed fewer than asked.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include "measure/open_file_limit.hpp"

namespace quellaro {

struct JobCount {
    unsigned jobs = 1;    // measured at once: at least 1, at most `wanted`
    unsigned wanted = 1;  // asked for (or the default), never more than the files
    // The limit on open files when it is what lowered `jobs`; 0 otherwise.
    unsigned long open_file_limit = 0;

    bool lowered() const { return jobs < wanted; }
};

// What the machine allows. `processors` is the count the platform reports
// (0 when it cannot tell); `fit_open_files` answers how many measurements
// the limit on open files leaves room for (see fit_jobs_to_open_files).
struct MachineAllows {
    unsigned processors = 0;
    std::function<JobsFit(unsigned wanted)> fit_open_files;
};

// This machine: its processors and its limit on open files.
MachineAllows this_machine();

// `asked` is --jobs, 0 when not given: then one file per logical processor
// (see thread_count_for). A run of `files` files never wants more than that.
JobCount fit_job_count(unsigned asked, const MachineAllows& machine,
                       size_t files = std::numeric_limits<size_t>::max());

// "measuring 8 files at once, not 200: the limit on open files is 64 (ulimit
// -n)", the note each front end prints after its own name; empty when the
// count is as asked.
std::string job_count_note(const JobCount& count);

}  // namespace quellaro
