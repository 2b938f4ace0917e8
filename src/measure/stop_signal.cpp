// The stop request shared by runs, whatever the platform; ending one run is
// the platform's part (end_run in the process layer).
#include "process.hpp"
#include "process_internal.hpp"

namespace quellaro::process {

void StopSignal::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Under the lock: a run that is detaching waits here, so its child is
    // never reaped (and its id never reused) while it is being ended.
    for (std::intptr_t run : runs_) detail::end_run(run);
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool StopSignal::attach(std::intptr_t run) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    runs_.insert(run);
    return true;
}

bool StopSignal::detach(std::intptr_t run) {
    std::lock_guard lock(mutex_);
    runs_.erase(run);
    return stopped_;
}

}  // namespace quellaro::process
