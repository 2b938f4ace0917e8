# shellcheck shell=bash
# Sourced by scripts/test: SQLite for Windows, a static library cross-built
# with MinGW-w64 from Debian's own source package of the SQLite this machine
# links on Linux (with Debian's patches and compile options), for the results
# database of quellaro-scan.exe. Debian's source is SQLite's tree, not the
# single-file amalgamation: a native configure and `make sqlite3.c` (which
# runs the native tclsh8.6) make it first. Kept outside the clone, in a folder
# named for the Debian version, the compiler and this recipe; a machine pays
# for it (about three minutes) once. Nothing of it is committed.

# Raise when the recipe below changes what lands in the prefix.
QUELLARO_SQLITE_RECIPE=1

# quellaro_enable_deb_src and the cache root come with the Tcl/Tk recipe.
if ! declare -F quellaro_enable_deb_src >/dev/null; then
    # shellcheck source=scripts/windows-tcltk.sh
    source "$(dirname "${BASH_SOURCE[0]}")/windows-tcltk.sh"
fi

# Debian's own compile options (debian/rules), so the Windows database
# behaves as the Linux one does; loadable extensions have no use in a static
# library inside one program and stay out.
quellaro_sqlite_cflags=(
    -O2 -fno-strict-aliasing
    -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1
    -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1
    -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1
    -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION
    -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
    -DSQLITE_OMIT_LOAD_EXTENSION
)

quellaro_sqlite_key_files=(include/sqlite3.h include/sqlite3ext.h lib/libsqlite3.a LICENSE.md)

# quellaro_windows_sqlite: prints the prefix with SQLite for Windows in it
# (include/sqlite3.h, lib/libsqlite3.a), building it when the cache has
# none; or says why not on standard error and returns 1.
quellaro_windows_sqlite() {
    quellaro_find_windows_sqlite || return 1
    printf '%s\n' "$quellaro_sqlite"
}

# quellaro_find_windows_sqlite: the same, leaving the prefix in
# quellaro_sqlite, or why not in quellaro_why, without a subshell that would
# lose the reason.
quellaro_find_windows_sqlite() {
    local skip="No SQLite for Windows:"
    quellaro_sqlite=""
    quellaro_why=""
    local version compiler
    # The source package's version: Debian's security fixes raise it, and a
    # raised one builds anew.
    version="$(dpkg-query -W -f='${source:Version}' libsqlite3-0 2>/dev/null || true)"
    compiler="$(x86_64-w64-mingw32-gcc-posix -dumpfullversion 2>/dev/null || true)"
    if [ -z "$version" ] || [ -z "$compiler" ]; then
        quellaro_why="Debian's SQLite (libsqlite3-0) or the MinGW-w64 compiler is missing"
        echo "$skip $quellaro_why." >&2
        return 1
    fi
    if ! command -v tclsh8.6 >/dev/null 2>&1 || ! command -v cc >/dev/null 2>&1; then
        quellaro_why="the native tclsh8.6 or C compiler that makes SQLite's one source file is missing"
        echo "$skip $quellaro_why." >&2
        return 1
    fi
    local prefix
    local name="sqlite-win64-${version//[:~]/_}-gcc$compiler-r$QUELLARO_SQLITE_RECIPE"
    prefix="$(quellaro_tcltk_cache_root)/$name"
    if quellaro_tcltk_check "$prefix"; then
        quellaro_sqlite="$prefix"
        return 0
    fi
    if ! quellaro_enable_deb_src; then
        quellaro_why="Debian's source package of SQLite cannot be had (no deb-src, or not root)"
        echo "$skip $quellaro_why." >&2
        return 1
    fi
    echo "Building SQLite $version for Windows into $prefix (once per machine)" >&2
    local work log
    mkdir -p "$(quellaro_tcltk_cache_root)"
    work="$(mktemp -d "$(quellaro_tcltk_cache_root).sqlite-build.XXXXXX")"
    log="$work/build.log"
    rm -rf "$prefix"
    # A shell of its own, as for Tcl/Tk: a failed step must not go on to
    # record checksums of a half-built prefix.
    # shellcheck disable=SC2016 # expanded by that shell
    if ! bash -euo pipefail -c '
        work="$1" prefix="$2" version="$3" nflags="$4"
        shift 4
        flags=("${@:1:$nflags}")
        shift "$nflags"
        cd "$work"
        apt-get source --download-only "sqlite3=$version"
        dpkg-source --no-check -x sqlite3_*.dsc src
        mkdir native
        cd native
        # Only the amalgamation is made natively; nothing here is installed.
        "$work/src/configure" --disable-tcl
        make sqlite3.c
        x86_64-w64-mingw32-gcc-posix "${flags[@]}" -c sqlite3.c -o sqlite3.o
        mkdir -p "$prefix/include" "$prefix/lib"
        x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
        cp sqlite3.h sqlite3ext.h "$prefix/include/"
        cp "$work/src/LICENSE.md" "$prefix/LICENSE.md"
        cd "$prefix"
        for f in "$@"; do
            test -f "$f"
        done
        find include lib LICENSE.md -type f -print0 | sort -z | xargs -0 sha256sum >checksums.sha256
    ' quellaro-sqlite "$work" "$prefix" "$version" "${#quellaro_sqlite_cflags[@]}" \
        "${quellaro_sqlite_cflags[@]}" "${quellaro_sqlite_key_files[@]}" >"$log" 2>&1; then
        quellaro_why="the SQLite cross build failed (its log's end is above)"
        echo "$skip the SQLite cross build failed; the end of its log:" >&2
        tail -n 30 "$log" >&2
        rm -rf "$prefix" "$work"
        return 1
    fi
    rm -rf "$work"
    quellaro_sqlite="$prefix"
}
