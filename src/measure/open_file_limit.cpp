#include "measure/open_file_limit.hpp"

#include <algorithm>

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#endif

namespace quellaro {

#ifdef _WIN32

// Pipes and process handles are not counted against any limit there.
JobsFit fit_jobs_to_open_files(unsigned wanted) {
    return {std::max(wanted, 1u), 0};
}

#else

namespace {

// Per measurement: two pipes (four ends while the child starts) and the
// descriptor that watches the child's exit, with one to spare.
constexpr unsigned long DESCRIPTORS_PER_MEASUREMENT = 6;
// Beside those the program already holds: room for a library opening a file
// now and then, and for writing the CSV.
constexpr unsigned long SPARE_DESCRIPTORS = 8;
// Where the open descriptors cannot be counted.
constexpr unsigned long ASSUMED_OPEN = 16;

unsigned long open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) dir = ::opendir("/dev/fd");
    if (!dir) return ASSUMED_OPEN;
    unsigned long count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;  // the listing's own descriptor included: one to spare
}

}  // namespace

JobsFit fit_jobs_to_open_files(unsigned wanted) {
    wanted = std::max(wanted, 1u);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {wanted, 0};
    // RLIM_INFINITY is the largest rlim_t, so plain comparisons hold.
    const rlim_t held = open_descriptors() + SPARE_DESCRIPTORS;
    const rlim_t needed = held + wanted * DESCRIPTORS_PER_MEASUREMENT;
    if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = std::min(limit.rlim_max, needed);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const rlim_t soft = limit.rlim_cur;
    if (soft >= needed) return {wanted, soft};
    const rlim_t room = soft > held ? (soft - held) / DESCRIPTORS_PER_MEASUREMENT : 0;
    return {static_cast<unsigned>(std::clamp<rlim_t>(room, 1, wanted)), soft};
}

#endif

}  // namespace quellaro
