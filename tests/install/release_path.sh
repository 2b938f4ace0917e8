#!/usr/bin/env bash
# The user's path through a release build (the one scripts/run makes): the
# window comes up and says its version, and the Debian package built from it
# unpacks to a quellaro-scan that measures generated audio.
#   release_path.sh BUILD_DIR          all of it (the window on its own X server)
#   release_path.sh window BUILD_DIR   the window alone, on the current display
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The built window starts, shows itself and stays up; --version answers.
check_window() {
    local build="$1" program pid found="" i
    program="$build/quellaro"
    [[ "$("$program" --version)" == "quellaro "* ]] || fail "quellaro --version"
    "$program" >/dev/null 2>&1 &
    pid=$!
    for i in $(seq 150); do
        found="$(xdotool search --onlyvisible --class Quellaro 2>/dev/null | head -n1)"
        [ -n "$found" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    [ -n "$found" ] || fail "the window did not come up"
    # Still up a moment after it showed itself.
    sleep 1
    kill -0 "$pid" 2>/dev/null || fail "the window ended by itself"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    [ -n "$found" ] && echo "window up (X window $found)"
}

# The package exactly as the README has a user build it: cpack in the build
# folder. Prints the path of the .deb.
build_deb() {
    local build="$1" log
    log="$(mktemp)"
    rm -f "$build"/quellaro_*.deb
    if ! (cd "$build" && cpack -G DEB) >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
    ls "$build"/quellaro_*.deb
}

# The packaged scanner, unpacked into a scratch folder, on generated audio:
# a record with values for each file, exit status 0.
check_packaged_scanner() {
    local deb="$1" work="$2" scan csv records
    dpkg-deb -x "$deb" "$work/root" || { fail "dpkg-deb -x"; return; }
    scan="$work/root/usr/bin/quellaro-scan"
    [[ "$(env -u DISPLAY "$scan" --version)" == "quellaro-scan "* ]] || fail "packaged scanner --version"
    [[ "$(env -u DISPLAY "$work/root/usr/bin/quellaro" --version)" == "quellaro "* ]] ||
        fail "packaged window --version"
    mkdir -p "$work/audio"
    ffmpeg -v error -f lavfi -i "sine=frequency=1000:duration=3:sample_rate=48000" \
        -af volume=-6dB "$work/audio/tone.wav" &&
        ffmpeg -v error -f lavfi -i "anoisesrc=duration=3:amplitude=0.1:seed=7" \
            "$work/audio/noise.flac" || { fail "generating audio"; return; }
    csv="$work/loudness.csv"
    env -u DISPLAY "$scan" -o "$csv" "$work/audio" 2>"$work/scan.log" ||
        { cat "$work/scan.log" >&2; fail "the packaged scanner failed"; return; }
    # The byte-order mark, the header, then one record per file with three
    # values and no error.
    head -c 3 "$csv" | od -An -tx1 | grep -q 'ef bb bf' || fail "no byte-order mark"
    records="$(tail -n +2 "$csv" | tr -d '\r')"
    echo "$records"
    [ "$(wc -l <<<"$records")" = 2 ] || fail "expected two records"
    for name in noise.flac tone.wav; do
        grep -Eq "^$name,.*,-[0-9]+\.[0-9],-?[0-9]+\.[0-9],[0-9]+\.[0-9],$" <<<"$records" ||
            fail "no measured record for $name"
    done
}

case "${1:-}" in
window)
    check_window "$2"
    ;;
"")
    echo "usage: release_path.sh BUILD_DIR" >&2
    exit 2
    ;;
*)
    build="$(cd "$1" && pwd)"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$here/release_path.sh" window "$build" ||
        fail "the window check"
    if deb="$(build_deb "$build")" && [ -f "$deb" ]; then
        echo "built $(basename "$deb")"
        check_packaged_scanner "$deb" "$work"
    else
        fail "cpack -G DEB"
    fi
    ;;
esac
[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "ok"
