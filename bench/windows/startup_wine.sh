#!/usr/bin/env bash
# Start-up of quellaro.exe under Wine against a bare wish86.exe that builds
# the same layout (buttons, label, text area with tab stops, status bar with
# a progress bar): seconds from the start until the window is on screen,
# best of N. Run after a windows build with the window:
#
#   bench/windows/startup_wine.sh build-windows TCLTK_PREFIX [N]
set -euo pipefail
build="$(cd "$1" && pwd)"
prefix="$2"
runs="${3:-3}"
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
number=$((500 + RANDOM % 300))
Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
export DISPLAY=":$number"
sleep 1
/usr/lib/wine/wineserver -p 2>/dev/null || true

layout="$(mktemp --suffix=.tcl)"
cat >"$layout" <<'TCL'
wm title . Quellaro
wm geometry . 800x600
ttk::frame .m -padding 10
pack .m -fill both -expand 1
ttk::frame .m.t
pack .m.t -fill x -pady {0 10}
foreach {b t} {s "Select Files" c Clear e "Export CSV" x Cancel} {
    ttk::button .m.t.$b -text $t
    pack .m.t.$b -side left -padx {0 10}
}
ttk::label .m.t.l -text "Using 2 threads"
pack .m.t.l -side right
ttk::labelframe .m.r -text Results -padding 5
pack .m.r -fill both -expand 1
text .m.r.t -tabs {450 left 530 left 610 left} -width 1 -height 1
pack .m.r.t -fill both -expand 1
ttk::label .m.s -text Ready -relief sunken
pack .m.s -fill x -pady {10 0}
ttk::progressbar .m.s.p -length 160
place .m.s.p -in .m.s -relx 1.0 -x -3 -rely 0.5 -anchor e -relheight 0.6
TCL

# seconds until a window named Quellaro is on screen, then ends the program
time_until_window() {
    local start end pid
    start=$(date +%s.%N)
    "$wine" "$@" >/dev/null 2>&1 &
    pid=$!
    until xdotool search --onlyvisible --name '^Quellaro$' >/dev/null 2>&1; do sleep 0.05; done
    end=$(date +%s.%N)
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    while xdotool search --onlyvisible --name '^Quellaro$' >/dev/null 2>&1; do sleep 0.1; done
    echo "$end - $start" | bc
}

best() {
    local best=999 t
    for _ in $(seq "$runs"); do
        t=$(time_until_window "$@")
        if (( $(echo "$t < $best" | bc) )); then best=$t; fi
    done
    printf '%.2f s\n' "$best"
}

echo "wish86.exe, the same layout: $(best "$prefix/bin/wish86.exe" "Z:${layout//\//\\}")"
echo "quellaro.exe:                $(best "$build/stage/bin/quellaro.exe")"
rm -f "$layout"
