# shellcheck shell=bash disable=SC2034
# Shared by the scripts (through scripts/prologue.sh): installs what the build
# and tests need. Sourced, not executed.

# Building and running the program (scripts/run): the compiler, Tcl/Tk with
# tkdnd, ICU, SQLite (quellaro-scan's results database) and xxHash (its
# content hashes; the header alone, which the Windows cross build takes too),
# ffmpeg, the CJK monospaced font of the table, and nlohmann's JSON (the
# header alone, for quellaro-scan --json).
QUELLARO_RUN_PACKAGES=(
    build-essential cmake pkg-config
    tcl8.6-dev tk8.6-dev tkdnd libicu-dev libsqlite3-dev libxxhash-dev
    ffmpeg fonts-ipafont-gothic nlohmann-json3-dev
)
# Everything the tests need besides (scripts/test): GoogleTest, the compiler
# cache, the virtual
# X server and its drivers, the GTK drag source, the
# image tools, locales, the desktop validators and Debian packaging
# tools (dpkg-dev, lintian) that build and check the package, and the
# cluster engines that quellaro-scan's shares run on in tests/cluster (Slurm
# with munge, GNU parallel over SSH, in namespaces that iproute2 and
# util-linux set up), and what reads the scanner's JSON and report in
# tests/report (the schema's validator, jq, headless Chromium and
# poppler's pdftotext).
QUELLARO_TEST_PACKAGES=(
    libgtest-dev ccache
    xvfb xauth xdotool
    python3 python3-gi gir1.2-gtk-3.0 imagemagick locales
    desktop-file-utils appstream shared-mime-info groff-base dpkg-dev lintian
    slurm-wlm munge parallel openssh-server openssh-client iproute2 util-linux
    python3-jsonschema jq chromium poppler-utils
)
QUELLARO_PACKAGES=("${QUELLARO_RUN_PACKAGES[@]}" "${QUELLARO_TEST_PACKAGES[@]}")
# The MinGW-w64 cross compiler, Wine to run its tests, NSIS for the installer.
QUELLARO_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 nsis)
# libFuzzer comes with clang's runtime libraries.
QUELLARO_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

quellaro_missing_packages() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            printf '%s\n' "$p"
        fi
    done
}

# Why the last install (or fetch, or build of a cache) that returned 1 did
# not happen, for the summary of scripts/test.
quellaro_why=""

# True when an install was cut short (a lost connection, a killed run) and
# dpkg refuses to go on until its work is finished. LOG holds what apt-get
# said.
quellaro_dpkg_interrupted() {
    grep -q "dpkg was interrupted" "$1" 2>/dev/null || [ -n "$(dpkg --audit 2>/dev/null)" ]
}

# quellaro_apt_install LOG PACKAGE...: apt-get install, its output shown and
# kept in LOG.
quellaro_apt_install() {
    local log="$1"
    shift
    apt-get install -y -qq --no-install-recommends "$@" 2>&1 | tee "$log"
    return "${PIPESTATUS[0]}"
}

# quellaro_install PACKAGE...: installs those of the packages that are
# missing; or says why not on standard error, keeps it in quellaro_why and
# returns 1. An install that dpkg refuses because an earlier one was
# interrupted is repaired and tried once more.
quellaro_install() {
    local missing
    mapfile -t missing < <(quellaro_missing_packages "$@")
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        quellaro_why="not root, and ${missing[*]} missing"
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them as root:  apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || echo "apt-get update failed; installing from the lists at hand." >&2
    local log
    log="$(mktemp)"
    if quellaro_apt_install "$log" "${missing[@]}"; then
        rm -f "$log"
        return 0
    fi
    if quellaro_dpkg_interrupted "$log"; then
        echo "dpkg was left interrupted: finishing its work, then installing once more." >&2
        if ! dpkg --configure -a || ! apt-get check -qq >/dev/null 2>&1; then
            apt-get -f install -y -qq || true
        fi
        if quellaro_apt_install "$log" "${missing[@]}"; then
            rm -f "$log"
            return 0
        fi
    fi
    rm -f "$log"
    quellaro_why="apt-get could not install ${missing[*]}"
    echo "$quellaro_why" >&2
    return 1
}
