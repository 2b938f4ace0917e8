#!/usr/bin/env python3
"""Real drags under Wine: drag_source.exe (a shell data object, DoDragDrop)
is pressed, moved and released by xdotool on an X server this script starts
for itself, over a window whose drop target prints what it receives.

    drop_wine.py CASE TARGET DRAG_SOURCE WORKDIR EMULATOR...

TARGET is drop_window.exe (a plain window whose drop target prints what it
receives), or for CASE "window" the program's quellaro.exe, read through a
Windows tclsh86.exe named in QUELLARO_DROP_TCLSH.

CASE is "names" (names with accents, CJK, emoji, blanks and a folder arrive
byte for byte, in order, on the window's own thread, answered "copy") or
"refusals" (a drag released beside the area and a drag of text are answered
"none" and deliver nothing; a target destroyed lets the window go, so a new
one registered on it takes the next drop) or "window" (the same drag onto
the program's results area: a batch of every file, the folder's included,
with each name in the table).
EMULATOR is the build's Wine command (env VAR=VALUE... wine64); the drags
run in a Wine prefix of their own under WORKDIR, with a Wine server kept up
for the run and ended afterwards. Exits 77 (skipped) without Xvfb, xdotool
or Wine.
"""
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks  # noqa: E402
from wine_test import own_prefix, start_xvfb, wine_command  # noqa: E402

SKIPPED = 77

case = sys.argv[1]
drop_window, drag_source, workdir = map(os.path.abspath, sys.argv[2:5])
if not os.path.isfile(drop_window):
    print(f"SKIPPED: {drop_window} is not built (the window for Windows needs Tcl/Tk for "
          "Windows: QUELLARO_WINDOWS_TCLTK)")
    sys.exit(SKIPPED)
emulator = sys.argv[5:]

wine, variables = wine_command(emulator)
env = dict(os.environ, **variables)
if not wine:
    print("SKIPPED: no Wine command (the emulator of the windows preset) was given")
    sys.exit(SKIPPED)
wineserver = os.path.join(os.path.dirname(wine[0]), "wineserver")
for tool, path in (("Xvfb", shutil.which("Xvfb")), ("xdotool", shutil.which("xdotool")),
                   ("Wine", shutil.which(wine[0])), ("wineserver", shutil.which(wineserver))):
    if not path:
        print(f"SKIPPED: {tool} is missing; the drags under Wine need it")
        sys.exit(SKIPPED)

os.makedirs(workdir, exist_ok=True)
env["WINEDEBUG"] = "-all"


class Program:
    """A Wine program whose standard output is read line by line."""

    def __init__(self, argv):
        self.process = subprocess.Popen(wine + argv, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.other_lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def expect(self, text, seconds):
        """The next line starting with text, or None after seconds or at end."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                self.lines.put(None)
                return None
            if line.startswith(text):
                return line

    def pending(self, seconds=0.5):
        """Every line that arrives within seconds."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)
                break
            got.append(line)
        return got

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def windows_path(path):
    # Wine shows the Unix root as drive Z.
    return "Z:" + path.replace("/", "\\")


def drag(source_arguments, target):
    """Drags from a new drag_source.exe onto target (x, y) and releases;
    returns its "dragged RESULT EFFECT HOVER" words, or None when no drag
    began."""
    source = Program([drag_source, "40", "40"] + source_arguments)
    try:
        ready = source.expect("ready", 60)
        if ready is None:
            return None
        x, y, w, h = map(int, ready.split()[1:5])
        x0, y0 = x + w // 2, y + h // 2
        tx, ty = target
        # With no window manager the first press may be lost: press again
        # until the source reports a drag, which it does once it has ended.
        for _ in range(3):
            steps = ["mousemove", x0, y0, "sleep", 0.3, "mousedown", 1, "sleep", 0.5,
                     "mousemove", x0 + 12, y0 + 12, "sleep", 0.3,
                     "mousemove", (x0 + tx) // 2, (y0 + ty) // 2, "sleep", 0.3,
                     "mousemove", tx, ty, "sleep", 0.4,
                     "mousemove", tx + 4, ty + 4, "sleep", 0.6, "mouseup", 1]
            subprocess.run(["xdotool"] + [str(s) for s in steps], env=env, check=True,
                           timeout=60)
            dragged = source.expect("dragged", 15)
            if dragged is not None:
                return dragged.split()[1:]
        return None
    finally:
        source.stop()


check = Checks(echo=True)
failures = check.failures


def received(window, seconds):
    """The drops window printed within seconds: a list of path lists."""
    drops = []
    current = None
    for line in window.pending(seconds):
        words = line.split(" ")
        if words[0] == "drop":
            check(words[1] == "window-thread", f"the drop came on another thread: {line}")
            current = []
        elif words[0] == "path" and current is not None:
            current.append(bytes.fromhex(words[1]).decode("utf-8", "surrogateescape"))
        elif words[0] == "end" and current is not None:
            drops.append(current)
            current = None
        else:
            window.other_lines.append(line)
    return drops


def names_case(window, area, _outside):
    files = os.path.join(workdir, "names")
    shutil.rmtree(files, ignore_errors=True)
    os.makedirs(os.path.join(files, "album dir"))
    with open(os.path.join(files, "album dir", "track 1.wav"), "wb"):
        pass
    names = ["a b.wav", "café crème.wav", "Åland mix.flac", "日本語 ファイル.wav",
             "Русский.wav", "🎵 song.mp3", "{a} [b] 50%D off;.wav", "album dir"]
    for name in names[:-1]:
        with open(os.path.join(files, name), "wb") as f:
            f.write(b"x")
    paths = [windows_path(os.path.join(files, n)) for n in names]
    result = drag(paths, area)
    check(result == ["drop", "1", "1"], f"the source did not see a copy: {result}")
    drops = received(window, 3)
    check(drops == [paths], f"the window received {drops!r}, not {paths!r}")


def refusals_case(window, area, outside):
    files = os.path.join(workdir, "refusals")
    shutil.rmtree(files, ignore_errors=True)
    os.makedirs(files)
    path = os.path.join(files, "a.wav")
    with open(path, "wb") as f:
        f.write(b"x")
    path = windows_path(path)

    # Copy is 1, none 0; the source allows copy, move (2) and link (4).
    result = drag([path], outside)
    check(result is not None and result[1:] == ["0", "0"],
          f"a drop beside the area was answered {result}")
    check(received(window, 1) == [], "a drop beside the area was delivered")

    result = drag(["--text", path], area)
    check(result is not None and result[1:] == ["0", "0"],
          f"a drag of text was answered {result}")
    check(received(window, 1) == [], "a drag of text was delivered")

    result = drag([path], area)
    check(result == ["drop", "1", "1"], f"the source did not see a copy: {result}")
    check(received(window, 2) == [[path]], "the drop did not arrive")

    # The window then replaces its target, which needs the first one to have
    # revoked its registration; the new one takes the next drop.
    renewed = next((l for l in window.other_lines if l.startswith("renew")), None)
    if renewed is None:
        renewed = window.expect("renew", 10)
    check(renewed == "renewed", f"the first target still held the window: {renewed}")
    result = drag([path], area)
    check(result == ["drop", "1", "1"], f"the source did not see a copy: {result}")
    check(received(window, 2) == [[path]], "the drop on the new target did not arrive")


class Reader:
    """Reads the program's window through Tcl's dde, from a Windows tclsh
    started for each question (the program answers under the name in
    QUELLARO_TEST_DDE)."""

    def __init__(self, tclsh, server):
        self.tclsh = tclsh
        self.server = server
        self.script = os.path.join(workdir, "ask.tcl")
        self.question = os.path.join(workdir, "question.tcl")
        with open(self.script, "w") as f:
            f.write("""package require dde
lassign $argv server question
set f [open $question rb]
set script [encoding convertfrom utf-8 [read $f]]
close $f
fconfigure stdout -translation binary
if {[catch {dde eval $server $script} result]} {
    puts -nonewline "ERR $result"
} else {
    puts -nonewline [encoding convertto utf-8 "OK $result"]
}
""")

    def ask(self, script):
        with open(self.question, "wb") as f:
            f.write(script.encode())
        try:
            run = subprocess.run(wine + [self.tclsh, windows_path(self.script), self.server,
                                         windows_path(self.question)],
                                 env=env, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return None
        tag, _, text = run.stdout.decode("utf-8", "surrogateescape").partition(" ")
        return text if tag == "OK" else None

    def until(self, script, predicate, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            answer = self.ask(script)
            if answer is not None and predicate(answer):
                return answer
            time.sleep(0.5)
        return None


AREA = ".main_frame.result_frame.result_text"


def window_case(program):
    """The same drag onto the program's own results area: the rows name
    every file, the folder's file among them, and the batch ends."""
    tclsh = os.environ.get("QUELLARO_DROP_TCLSH", "")
    if not os.path.isfile(tclsh):
        print(f"SKIPPED: no Windows tclsh86.exe to read the window with: {tclsh!r}")
        sys.exit(SKIPPED)
    files = os.path.join(workdir, "window")
    shutil.rmtree(files, ignore_errors=True)
    os.makedirs(os.path.join(files, "album dir"))
    with open(os.path.join(files, "album dir", "track 1.wav"), "wb") as f:
        f.write(b"x")
    names = ["a b.wav", "café crème.wav", "日本語 ファイル.wav", "🎵 song.mp3",
             "{a} [b] 50%D off;.wav"]
    for name in names:
        with open(os.path.join(files, name), "wb") as f:
            f.write(b"x")

    server = f"QuellaroDrop{os.getpid()}"
    env["QUELLARO_TEST_DDE"] = server
    program_run = Program([program])
    try:
        # A DDE question waits for every top-level window to answer, so it
        # is asked only once the program's window is up.
        deadline = time.monotonic() + 120
        while not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quellaro$"],
                                 env=env, capture_output=True).stdout.strip():
            if time.monotonic() > deadline:
                check(False, "the window did not come up")
                return
            time.sleep(0.5)
        reader = Reader(tclsh, server)
        if reader.until("winfo viewable .", lambda a: a == "1", 60) is None:
            check(False, "the window did not come up, or answers no DDE")
            return
        geometry = reader.ask(f"list [winfo rootx {AREA}] [winfo rooty {AREA}]"
                              f" [winfo width {AREA}] [winfo height {AREA}]")
        ax, ay, aw, ah = map(int, geometry.split())
        result = drag([windows_path(os.path.join(files, n)) for n in names + ["album dir"]],
                      (ax + aw // 2, ay + ah // 2))
        check(result == ["drop", "1", "1"], f"the source did not see a copy: {result}")
        status = reader.until("set ::quellaro::status_var",
                              lambda a: a.startswith("Completed"), 300)
        check(status == f"Completed: {len(names) + 1} files", f"the batch ended with {status}")
        table = reader.ask(f"{AREA} get 1.0 end-1c") or ""
        # The header first; a row is its name, then a tab before its cells.
        rows = sorted(line.split("\t")[0] for line in table.split("\n")[1:] if "\t" in line)
        check(rows == sorted(names + ["track 1.wav"]), f"the table names {rows}")
    finally:
        program_run.stop()


def main():
    x_server, display = start_xvfb()
    env["DISPLAY"] = display
    try:
        with own_prefix(wine, env, os.path.join(workdir, "wine")):
            run_case()
    finally:
        x_server.terminate()
        x_server.wait()
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("ok")


def run_case():
    if case == "window":
        window_case(drop_window)
        return
    arguments = [drop_window, "600", "200"]
    if case == "refusals":
        arguments += ["--renew-after", "1"]
    window = Program(arguments)
    try:
        ready = window.expect("ready", 60)
        if ready is None:
            sys.exit("the drop window did not start")
        ax, ay, aw, ah, ox, oy = map(int, ready.split()[1:7])
        area = (ax + aw // 2, ay + ah // 2)
        {"names": names_case, "refusals": refusals_case}[case](window, area, (ox, oy))
    finally:
        window.stop()


main()
