# shellcheck shell=bash disable=SC2034
# Sourced first by scripts/run, scripts/test and scripts/screenshot: strict
# mode, the clone's root as the working folder, the package lists with their
# installer, the job count, the compiler cache and the virtual X server.
# Sourced, not executed.

set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/deps.sh
source scripts/deps.sh

jobs="$(nproc 2>/dev/null || echo 2)"
# Compiled objects are cached outside the clone, so a fresh clone on a
# machine that built before (CI's) recompiles only what changed. The base
# folder and the unhashed working folder let two clones share hits.
if command -v ccache >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
xvfb=(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp")
