# shellcheck shell=bash
# Sourced by scripts/test: Tcl/Tk for Windows, cross-built with MinGW-w64 from
# Debian's own source packages of the Tcl/Tk this machine has, for the
# Windows window and its installer. The build takes several minutes, so it is
# kept outside the clone, in a folder named for the Tcl and Tk versions, the
# compiler and this recipe; a machine pays for it once. Nothing of it is
# committed.

# Raise when the recipe below changes what lands in the prefix.
QUELLARO_TCLTK_RECIPE=1

quellaro_tcltk_cache_root() {
    printf '%s\n' "${QUELLARO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quellaro}"
}

# The upstream version of an installed Debian package (8.6.13 of 8.6.13+dfsg-2).
quellaro_upstream_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null | sed -e 's/^[0-9]*://' -e 's/[+~-].*$//'
}

# The files a use of the prefix relies on; the build records their checksums,
# and every use checks them, so a half-written or damaged cache is rebuilt
# rather than trusted.
quellaro_tcltk_key_files=(
    bin/tcl86.dll bin/tk86.dll bin/zlib1.dll bin/tclsh86.exe bin/wish86.exe
    lib/libtcl86.dll.a lib/libtk86.dll.a lib/libtclstub86.a lib/libtkstub86.a
    include/tcl.h include/tk.h
    lib/tcl8.6/init.tcl lib/tk8.6/tk.tcl lib/tcl8.6/license.terms lib/tk8.6/license.terms
)

quellaro_tcltk_check() {
    local prefix="$1"
    [ -f "$prefix/checksums.sha256" ] || return 1
    (cd "$prefix" && sha256sum --quiet --strict -c checksums.sha256) >/dev/null 2>&1
}

# Adds a deb-src twin of each of the machine's Debian sources (same
# addresses, suites, components and key), so apt-get source can fetch.
quellaro_enable_deb_src() {
    local list=/etc/apt/sources.list.d/debian.sources
    local twin=/etc/apt/sources.list.d/quellaro-deb-src.sources
    if apt-get source --print-uris tcl8.6 >/dev/null 2>&1; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        return 1
    fi
    if [ -f "$list" ]; then
        sed -e 's/^Types:.*$/Types: deb-src/' "$list" >"$twin"
    elif [ -f /etc/apt/sources.list ]; then
        grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
            >/etc/apt/sources.list.d/quellaro-deb-src.list
    else
        return 1
    fi
    apt-get update -qq >/dev/null 2>&1 || true
    apt-get source --print-uris tcl8.6 >/dev/null 2>&1
}

# quellaro_windows_tcltk: prints the prefix with Tcl/Tk for Windows in it
# (bin/ with the DLLs and shells, lib/ with import libraries and scripts,
# include/), building it when the cache has none; or says why not on
# standard error and returns 1.
quellaro_windows_tcltk() {
    quellaro_find_windows_tcltk || return 1
    printf '%s\n' "$quellaro_tcltk"
}

# quellaro_find_windows_tcltk: the same, leaving the prefix in quellaro_tcltk,
# or why not in quellaro_why, without a subshell that would lose the reason.
quellaro_find_windows_tcltk() {
    local skip="Windows window tests skipped:"
    quellaro_tcltk=""
    quellaro_why=""
    local tcl_version tk_version compiler
    tcl_version="$(quellaro_upstream_version tcl8.6)"
    tk_version="$(quellaro_upstream_version tk8.6)"
    compiler="$(x86_64-w64-mingw32-gcc -dumpfullversion 2>/dev/null || true)"
    if [ -z "$tcl_version" ] || [ -z "$tk_version" ] || [ -z "$compiler" ]; then
        quellaro_why="Tcl/Tk 8.6 or the MinGW-w64 compiler is missing"
        echo "$skip $quellaro_why." >&2
        return 1
    fi
    local prefix
    prefix="$(quellaro_tcltk_cache_root)/tcltk-win64-tcl$tcl_version-tk$tk_version-gcc$compiler-r$QUELLARO_TCLTK_RECIPE"
    if quellaro_tcltk_check "$prefix"; then
        quellaro_tcltk="$prefix"
        return 0
    fi
    if ! quellaro_enable_deb_src; then
        quellaro_why="Debian's source packages of Tcl/Tk cannot be had (no deb-src source, or not root)"
        echo "$skip $quellaro_why." >&2
        return 1
    fi
    echo "Building Tcl $tcl_version and Tk $tk_version for Windows into $prefix (once per machine)" >&2
    local work log
    work="$(mktemp -d "$(quellaro_tcltk_cache_root).build.XXXXXX" 2>/dev/null)" || {
        mkdir -p "$(quellaro_tcltk_cache_root)"
        work="$(mktemp -d "$(quellaro_tcltk_cache_root).build.XXXXXX")"
    }
    log="$work/build.log"
    rm -rf "$prefix"
    # A shell of its own: `set -e` in a subshell does nothing when the caller
    # tests this function's status (if, ||), and a failed step must not go
    # on to record checksums of a half-built prefix.
    # shellcheck disable=SC2016 # expanded by that shell
    if ! bash -euo pipefail -c '
        work="$1" prefix="$2"
        shift 2
        cd "$work"
        apt-get source --download-only tcl8.6 tk8.6
        mkdir src
        for dsc in tcl8.6_*.dsc tk8.6_*.dsc; do
            # Debian patches only the Unix and X11 files; the win/ tree is
            # as upstream has it.
            dpkg-source --no-check -x "$dsc" "src/${dsc%%_*}"
        done
        jobs="$(nproc 2>/dev/null || echo 2)"
        mkdir -p build/tcl build/tk
        cd "$work/build/tcl"
        "$work/src/tcl8.6/win/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" \
            --enable-64bit --enable-shared --enable-threads
        make -j "$jobs"
        make install
        cd "$work/build/tk"
        "$work/src/tk8.6/win/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" \
            --enable-64bit --enable-shared --enable-threads --with-tcl="$work/build/tcl"
        make -j "$jobs"
        make install
        cp "$work/src/tcl8.6/license.terms" "$prefix/lib/tcl8.6/license.terms"
        cp "$work/src/tk8.6/license.terms" "$prefix/lib/tk8.6/license.terms"
        cd "$prefix"
        for f in "$@"; do
            test -f "$f"
        done
        find bin lib include -type f -print0 | sort -z | xargs -0 sha256sum >checksums.sha256
    ' quellaro-tcltk "$work" "$prefix" "${quellaro_tcltk_key_files[@]}" >"$log" 2>&1; then
        quellaro_why="the Tcl/Tk cross build failed (its log's end is above)"
        echo "$skip the Tcl/Tk cross build failed; the end of its log:" >&2
        tail -n 30 "$log" >&2
        rm -rf "$prefix" "$work"
        return 1
    fi
    rm -rf "$work"
    quellaro_tcltk="$prefix"
}
