#!/usr/bin/env bash
# shellcheck disable=SC2016,SC2028 # the stand-ins' bodies are their own scripts
# scripts/test's own logic, without building anything: a copy of the scripts
# runs in a scratch tree with stand-ins for apt-get, dpkg, cmake, ctest,
# xvfb-run, npm and Wine on PATH that say what they were asked and pass or
# fail as each case wants. It checks the line per part before the closing
# line, that under CI=true a skipped part fails the run, and that an install
# refused because dpkg was interrupted is repaired and tried once more.
# Nothing here needs root or the network; no real package is touched.
#   test_script_test.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

tree="$work/tree"
bin="$work/bin"
mkdir -p "$tree/scripts" "$tree/tests/install" "$tree/fuzz/corpus/fuzz_one" \
    "$tree/build-fuzz/fuzz" "$bin" "$work/wine"
for f in prologue.sh deps.sh test windows-ffmpeg.sh windows-tcltk.sh windows-sqlite.sh; do
    cp "$source_dir/scripts/$f" "$tree/scripts/$f"
done

stub() { # NAME BODY: a stand-in that logs its arguments first
    {
        echo '#!/bin/bash'
        echo 'echo "${0##*/} $*" >>"$STUB_STATE/calls"'
        echo 'in_list() { printf "%s\n" "$@" | tail -n +2 | grep -qx -- "$1"; }'
        printf '%s\n' "$2"
    } >"$1"
    chmod +x "$1"
}

stub "$bin/id" '[ "$1" = -u ] && echo "${STUB_UID:-0}"'
stub "$bin/dpkg-query" '
pkg="${!#}"
case "$*" in
*Status*) grep -qx -- "$pkg" "$STUB_STATE/installed" && echo "install ok installed" ;;
*Version*) grep -qx -- "$pkg" "$STUB_STATE/installed" && echo "8.6.13+dfsg-2" ;;
esac
grep -qx -- "$pkg" "$STUB_STATE/installed"'
stub "$bin/dpkg" '
case "$*" in
"--configure -a") touch "$STUB_STATE/repaired" ;;
--audit) [ "${STUB_APT:-}" = interrupted ] && [ ! -e "$STUB_STATE/repaired" ] &&
    echo "The following packages are only half configured: wine64" ;;
esac
exit 0'
stub "$bin/apt-get" '
[ "$1" = install ] || exit 0
shift
pkgs=()
for a in "$@"; do case "$a" in -*) ;; *) pkgs+=("$a") ;; esac; done
if [ "${STUB_APT:-}" = interrupted ] && [ ! -e "$STUB_STATE/repaired" ]; then
    echo "E: dpkg was interrupted, you must manually run '"'"'dpkg --configure -a'"'"' to correct the problem." >&2
    exit 100
fi
if [ "${STUB_APT:-}" = no-windows ] && in_list wine64 "${pkgs[@]}"; then
    echo "E: Unable to locate package wine64" >&2
    exit 100
fi
printf "%s\n" "${pkgs[@]}" >>"$STUB_STATE/installed"'
stub "$bin/cmake" '
preset="$2"; [ "$1" = --build ] && preset="$3"
in_list "$preset" ${STUB_BUILD_FAILS:-} && [ "$1" = --build ] && { echo "error: stand-in build fails"; exit 2; }
exit 0'
stub "$bin/ctest" '
echo "100% tests passed, 0 tests failed out of 3"
if in_list "$2" ${STUB_SKIPS:-}; then
    echo "The following tests did not run:"
    printf "\t%3d - Suite.Case%d (Skipped)\n" 4 1 9 2
fi
if in_list "$2" ${STUB_TEST_FAILS:-}; then echo "The following tests FAILED:"; exit 8; fi'
stub "$bin/xvfb-run" '
while [ "$1" = -a ] || [ "$1" = -s ]; do [ "$1" = -s ] && shift; shift; done
exec "$@"'
stub "$bin/npm" 'echo "npm ERR! network request failed" >&2; exit 1'
stub "$bin/x86_64-w64-mingw32-gcc" 'exit 1'
stub "$work/wine/wineserver" 'exit 0'
stub "$work/wine/wine64" 'exit 0'
stub "$tree/tests/install/release_path.sh" 'exit 0'
stub "$tree/build-fuzz/fuzz/fuzz_one" 'echo "stat::number_of_executed_units: 20000"'

# Besides its stand-ins, what a bare system has: never the real apt-get's
# folder first.
base_path="$bin:/usr/bin:/bin"
main_packages="$(
    # shellcheck source=scripts/deps.sh
    source "$source_dir/scripts/deps.sh"
    printf '%s\n' "${QUELLARO_PACKAGES[@]}"
)"
fuzz_packages="clang-14
libclang-rt-14-dev"

# run_case NAME EXPECTED_STATUS INSTALLED [VAR=VALUE...]: runs the copied
# scripts/test; INSTALLED is main or main+fuzz.
run_case() {
    case_name="$1"
    local expected="$2" installed="$3" rc
    shift 3
    state="$work/state-$case_name"
    mkdir -p "$state"
    printf '%s\n' "$main_packages" >"$state/installed"
    if [ "$installed" = main+fuzz ]; then printf '%s\n' "$fuzz_packages" >>"$state/installed"; fi
    env -i HOME="$work/home" PATH="$base_path" STUB_STATE="$state" \
        QUELLARO_CACHE="$work/cache" QUELLARO_WINE_DIR="$work/wine" "$@" \
        bash "$tree/scripts/test" >"$state/out" 2>&1
    rc=$?
    [ "$rc" = "$expected" ] || fail "exit status $rc, expected $expected; output:
$(cat "$state/out")"
    # The last seven lines: one per part in order, then the closing line.
    mapfile -t last < <(tail -n 7 "$state/out")
    local names=(default "release and the user's path" asan tsan fuzz windows) i
    for i in "${!names[@]}"; do
        case "${last[$i]}" in
        "${names[$i]}: "*" ["*" min "*" s]") ;;
        *) fail "line $((i + 1)) of the summary is '${last[$i]}', not the part ${names[$i]} with its time" ;;
        esac
    done
    grep -qE '^total: [0-9]+ min [0-9]+ s' "$state/out" || fail "no line with the whole run's time"
    local closing="All tests passed."
    [ "$expected" = 0 ] || closing="Some tests failed."
    [ "${last[6]}" = "$closing" ] || fail "closing line '${last[6]}', expected '$closing'"
}
# expect_line TEXT: the summary holds exactly this line.
expect_line() {
    grep -qxF -- "$1" <(tail -n 7 "$state/out" | sed -E 's/ \[[0-9]+ min [0-9]+ s\]$//') ||
        fail "no summary line '$1'; the summary:
$(tail -n 7 "$state/out")"
}
# expect_call REGEX [COUNT]: a stand-in was called so (COUNT times).
expect_call() {
    local n
    n="$(grep -cE -- "$1" "$state/calls")"
    if [ -n "${2:-}" ]; then
        [ "$n" = "$2" ] || fail "'$1' called $n times, expected $2"
    else
        [ "$n" -gt 0 ] || fail "'$1' never called"
    fi
}

ffmpeg_skip="the real ffmpeg.exe under Wine: npm could not fetch @ffmpeg-installer/win32-x64@4.1.0 (no registry?); see $tree/build-windows/ffmpeg-win/npm-pack.log"
tcltk_skip="the window and its installer under Wine: Tcl/Tk 8.6 or the MinGW-w64 compiler is missing"
sqlite_skip="the results database of quellaro-scan.exe: Debian's SQLite (libsqlite3-0) or the MinGW-w64 compiler is missing"
windows_packages="g++-mingw-w64-x86-64-posix wine64 nsis"

# Everything runs; what the Windows part cannot have here is named.
run_case plain 0 main+fuzz STUB_SKIPS=default
expect_line "default: passed (2 tests skipped themselves: see ctest's list above)"
expect_line "release and the user's path: passed"
expect_line "asan: passed"
expect_line "fuzz: passed"
expect_line "windows: passed, but skipped: $tcltk_skip; $sqlite_skip; $ffmpeg_skip"
expect_call "^apt-get install .*wine64" 1
expect_call "^cmake --preset debug" 0
expect_call "^ctest --preset (default|asan|tsan|windows)$" 4
# The Windows part runs the Windows guide's own lines, word for word.
documented="$(grep -xE 'cmake --preset windows && .* && ctest --preset windows' "$source_dir/docs/windows.md")"
[ -n "$documented" ] || fail "the Windows guide shows no windows preset line"
while IFS= read -r command; do
    expect_call "^${command}$" 1
done <<<"${documented// && /$'\n'}"

# The same under CI: the Windows half ran without its real ffmpeg.exe and
# window, so the run fails.
run_case plain-ci 1 main+fuzz CI=true
expect_line "windows: failed, as CI=true allows no skip: skipped: $tcltk_skip; $sqlite_skip; $ffmpeg_skip"
expect_line "default: passed"

# The Windows packages cannot be installed: skipped and why, or under CI a
# failed run.
run_case no-windows 0 main+fuzz STUB_APT=no-windows
expect_line "windows: skipped: the MinGW-w64 cross compiler or Wine is missing: apt-get could not install $windows_packages"
expect_call "^cmake --preset windows" 0
run_case no-windows-ci 1 main+fuzz STUB_APT=no-windows CI=true
expect_line "windows: failed, as CI=true allows no skip: skipped: the MinGW-w64 cross compiler or Wine is missing: apt-get could not install $windows_packages"

# Not root, and the fuzzer runtime missing: named, with the packages.
run_case not-root 0 main STUB_UID=1000
expect_line "fuzz: skipped: clang or its fuzzer runtime is missing: not root, and clang-14 libclang-rt-14-dev missing"
expect_line "windows: skipped: the MinGW-w64 cross compiler or Wine is missing: not root, and $windows_packages missing"
expect_call "^apt-get" 0
run_case not-root-ci 1 main STUB_UID=1000 CI=true
expect_line "fuzz: failed, as CI=true allows no skip: skipped: clang or its fuzzer runtime is missing: not root, and clang-14 libclang-rt-14-dev missing"

# An earlier install was interrupted: dpkg is repaired and the install tried
# once more, and the Windows part runs.
run_case interrupted 0 main+fuzz STUB_APT=interrupted
expect_call "^dpkg --configure -a$" 1
expect_call "^apt-get install .*wine64" 2
expect_call "^cmake --build --preset windows" 1
expect_line "windows: passed, but skipped: $tcltk_skip; $sqlite_skip; $ffmpeg_skip"

# A failed build or test run fails its part and the run, and the other parts
# still run.
run_case failures 1 main+fuzz STUB_BUILD_FAILS=tsan STUB_TEST_FAILS=asan
expect_line "asan: failed: tests"
expect_line "tsan: failed: the build"
expect_line "default: passed"
expect_line "fuzz: passed"
expect_call "^ctest --preset tsan" 0
expect_call "^cmake --build --preset windows" 1

if [ "$failures" -gt 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "scripts/test: every case as expected"
