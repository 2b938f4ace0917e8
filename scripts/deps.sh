# Shared by scripts/run and scripts/test: installs what the build and tests need.
# Sourced, not executed.

# Building and running the program (scripts/run): the compiler, Tcl/Tk with
# tkdnd, ICU, ffmpeg, and the CJK monospaced font of the table.
QUELLARO_RUN_PACKAGES=(
    build-essential cmake pkg-config
    tcl8.6-dev tk8.6-dev tkdnd libicu-dev
    ffmpeg fonts-ipafont-gothic
)
# Everything the tests need besides (scripts/test): GoogleTest, the compiler
# cache, the virtual
# X server and its drivers, the GTK drag source, the
# image tools, locales, and the desktop validators and Debian packaging
# tools (dpkg-dev, lintian) that build and check the package.
QUELLARO_TEST_PACKAGES=(
    libgtest-dev ccache
    xvfb xauth xdotool
    python3 python3-gi gir1.2-gtk-3.0 imagemagick locales
    desktop-file-utils appstream shared-mime-info groff-base dpkg-dev lintian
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

quellaro_install() {
    local missing
    mapfile -t missing < <(quellaro_missing_packages "$@")
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them as root:  apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
