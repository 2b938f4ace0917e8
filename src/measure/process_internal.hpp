// What the platform-neutral parts of the process layer need from the
// platform's own part.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quellaro::process::detail {

// Once the child has ended, how long whatever else still holds its pipes (a
// grandchild it left running) may go on writing before the run ends without
// it.
inline constexpr auto GRACE = std::chrono::milliseconds(100);

// Ends the run attached with this id at once: on POSIX the id is the child's
// process group, all of which is killed; on Windows it is the process handle.
// The platform's part.
void end_run(std::intptr_t run);

// Held while a child starts, so that terminate_all_and_refuse_new either sees
// the child or keeps it from starting at all. Shared (process.cpp).
class StartLock {
  public:
    StartLock();
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    // Whether the program is ending and no child may start.
    bool refusing() const;
    // Registers the child just started under the run id end_run takes.
    void add(std::intptr_t run);

  private:
    std::unique_lock<std::mutex> lock_;
};

// Takes a run out of the registry; called before its id may name another
// process (before the reap, before the handle closes).
void forget_run(std::intptr_t run);

}  // namespace quellaro::process::detail
