// What the platform-neutral parts of the process layer need from the
// platform's own part.
#pragma once

#include <cstdint>

namespace quellaro::process::detail {

// Ends the run attached with this id at once: on POSIX the id is the child's
// process group, all of which is killed; on Windows it is the process handle.
void end_run(std::intptr_t run);

}  // namespace quellaro::process::detail
