// How many measurements fit under the limit on open files. Each running
// measurement holds descriptors of its own (its child's pipes and an exit
// watch); past the limit a measurement fails with "Too many open files",
// which is no fault of the file. The run's job count (engine/job_count)
// asks this once, before anything is measured.
#pragma once

namespace quellaro {

struct JobsFit {
    unsigned jobs = 1;        // as many as asked for, or fewer, at least 1
    unsigned long limit = 0;  // the limit on open files; 0 where there is none
};

// At most `wanted` measurements at once, as many as the limit on open files
// leaves room for beside the descriptors the program holds now. The soft
// limit is raised toward the hard one first when that makes room, as a
// shell's `ulimit -S` would. Where the system has no such limit, `wanted`.
JobsFit fit_jobs_to_open_files(unsigned wanted);

}  // namespace quellaro
