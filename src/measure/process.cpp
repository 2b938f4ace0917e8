// What the process layer shares across platforms: the stop request, and the
// registry of running children that the program's end stops. Ending one run
// is the platform's part (detail::end_run).
#include <mutex>
#include <set>

#include "measure/process.hpp"
#include "measure/process_internal.hpp"

namespace quellaro::process {

namespace {

// Children now running, so that the program's end can stop them. A run is
// taken out while its child is still unreaped (or its handle still open), so
// an id in here never names some other process that got the number later.
struct Registry {
    std::mutex mutex;
    std::set<std::intptr_t> running;
    bool refusing = false;
};

Registry& registry() {
    // Never destroyed: a worker may still use it while the program exits.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

namespace detail {

StartLock::StartLock() : lock_(registry().mutex) {}

bool StartLock::refusing() const {
    return registry().refusing;
}

void StartLock::add(std::intptr_t run) {
    registry().running.insert(run);
}

void forget_run(std::intptr_t run) {
    std::lock_guard lock(registry().mutex);
    registry().running.erase(run);
}

}  // namespace detail

void terminate_all_and_refuse_new() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.refusing = true;
    // The program is ending: there is nothing to gain from a polite request
    // that ffmpeg might take seconds to act upon.
    for (std::intptr_t run : r.running) detail::end_run(run);
}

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
