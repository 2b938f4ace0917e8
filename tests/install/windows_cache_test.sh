#!/usr/bin/env bash
# The windows preset finds the Tcl/Tk and SQLite for Windows that
# scripts/windows-tcltk.sh and scripts/windows-sqlite.sh cache, so that the
# Windows guide's `cmake --preset windows` needs no -D: cmake/windows_cache.cmake
# and the scripts must agree on every name. Prefixes with the scripts' key
# files and checksums stand in for the real builds; nothing is built, and
# the scripts are kept from fetching any source.
#   windows_cache_test.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for tool in x86_64-w64-mingw32-gcc x86_64-w64-mingw32-gcc-posix tclsh8.6 cc; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing" >&2; exit 77; }
done
for pkg in tcl8.6 tk8.6 libsqlite3-0; do
    dpkg-query -W "$pkg" >/dev/null 2>&1 || { echo "SKIP: $pkg is not installed" >&2; exit 77; }
done

export QUELLARO_CACHE="$work/cache"
probe="$work/probe.cmake"
cat >"$probe" <<PROBE
include("$source_dir/cmake/windows_cache.cmake")
message("tcltk=\${QUELLARO_TCLTK_CACHE_PREFIX}")
message("sqlite=\${QUELLARO_SQLITE_CACHE_PREFIX}")
message("found_tcltk=\${QUELLARO_WINDOWS_TCLTK}")
message("found_sqlite=\${SQLite3_INCLUDE_DIR};\${SQLite3_LIBRARY}")
PROBE
probe() { cmake -P "$probe" 2>&1 | sed -n "s/^$1=//p"; }

tcltk="$(probe tcltk)" sqlite="$(probe sqlite)"
{ [ -n "$tcltk" ] && [ -n "$sqlite" ]; } || fail "no cache names: '$tcltk', '$sqlite'"
[ -z "$(probe found_tcltk)" ] || fail "an empty cache gave Tcl/Tk: $(probe found_tcltk)"
[ "$(probe found_sqlite)" = ";" ] || fail "an empty cache gave SQLite: $(probe found_sqlite)"

# The scripts' own finished prefixes, as their builds leave them.
# shellcheck source=scripts/windows-tcltk.sh
source "$source_dir/scripts/windows-tcltk.sh"
# shellcheck source=scripts/windows-sqlite.sh
source "$source_dir/scripts/windows-sqlite.sh"
fake_prefix() {
    local prefix="$1" file
    shift
    for file in "$@"; do
        mkdir -p "$(dirname "$prefix/$file")"
        echo "$file" >"$prefix/$file"
    done
    (cd "$prefix" && sha256sum "$@" >checksums.sha256)
}
fake_prefix "$tcltk" "${quellaro_tcltk_key_files[@]}"
fake_prefix "$sqlite" "${quellaro_sqlite_key_files[@]}"

# The scripts find those under their own names, or would build: a name that
# differs ends here, at the source they cannot fetch.
quellaro_enable_deb_src() { return 1; }
quellaro_find_windows_tcltk 2>"$work/tcltk.err" || fail "the Tcl/Tk script did not find $tcltk: $(cat "$work/tcltk.err")"
[ "${quellaro_tcltk:-}" = "$tcltk" ] || fail "the Tcl/Tk script's prefix '${quellaro_tcltk:-}', CMake's '$tcltk'"
quellaro_find_windows_sqlite 2>"$work/sqlite.err" || fail "the SQLite script did not find $sqlite: $(cat "$work/sqlite.err")"
[ "${quellaro_sqlite:-}" = "$sqlite" ] || fail "the SQLite script's prefix '${quellaro_sqlite:-}', CMake's '$sqlite'"

# And CMake takes them when no -D names others.
[ "$(probe found_tcltk)" = "$tcltk" ] || fail "CMake took Tcl/Tk '$(probe found_tcltk)'"
[ "$(probe found_sqlite)" = "$sqlite/include;$sqlite/lib/libsqlite3.a" ] ||
    fail "CMake took SQLite '$(probe found_sqlite)'"

if [ "$failures" -gt 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "the windows preset finds the scripts' Tcl/Tk and SQLite"
