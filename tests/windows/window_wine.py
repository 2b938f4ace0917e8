#!/usr/bin/env python3
"""quellaro.exe, the window, under Wine on a virtual X server of its own,
with the real Windows ffmpeg.exe beside it, used as a person uses it: clicks
on its buttons, names typed into Wine's open and save dialogs (the CSV and
the HTML report exported), Alt+F4.

    window_wine.py STAGE_BIN WINDOWS_FFMPEG HOST_FFMPEG LINUX_SCAN TCLSH WORK EMULATOR...

STAGE_BIN holds quellaro.exe in its install layout (bin/ beside lib/);
TCLSH is a Windows tclsh86.exe, whose dde package reads the window (the
program answers DDE under the name in QUELLARO_TEST_DDE). The values are
held against the Linux quellaro-scan with the build machine's ffmpeg on
the same files. Exits 77 (skipped) when the window, ffmpeg.exe or the Linux
scanner is missing. With QUELLARO_SCREENSHOT set to a PNG path, saves the
window after its first batch there.
"""
import csv
import io
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Checks  # noqa: E402
from wine_test import start_xvfb, wine_command  # noqa: E402

SKIPPED = 77

stage_bin, windows_ffmpeg, host_ffmpeg, linux_scan, tclsh, work = map(os.path.abspath,
                                                                      sys.argv[1:7])
emulator = sys.argv[7:]
program = os.path.join(stage_bin, "quellaro.exe")

for path, why in [(program, "the window is not built for Windows (QUELLARO_WINDOWS_TCLTK)"),
                  (tclsh, "no Windows tclsh86.exe (QUELLARO_WINDOWS_TCLTK)"),
                  (windows_ffmpeg, "no Windows ffmpeg.exe (scripts/test fetches it with npm)"),
                  (linux_scan, "no Linux quellaro-scan: build the default preset first")]:
    if not os.path.isfile(path):
        print(f"SKIPPED: {why}: {path}")
        sys.exit(SKIPPED)

wine, wine_env = wine_command(emulator)
prefix = wine_env["WINEPREFIX"]

check = Checks(echo=True)
failures = check.failures


def windows_path(path):
    # Wine shows the Unix root as drive Z.
    return "Z:" + path.replace("/", "\\")


# ---- the files: made and measured on Linux ---------------------------------
signals = os.path.join(work, "signals Ω")
long_dir = os.path.join(work, "long")
shutil.rmtree(signals, ignore_errors=True)
os.makedirs(signals)
os.makedirs(long_dir, exist_ok=True)


def gen(folder, name, seconds, expr, *codec):
    subprocess.run([host_ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc=exprs={expr}|{expr}:s=48000:d={seconds}", *codec,
                    os.path.join(folder, name)], check=True)


# Accents, CJK and emoji in the names; a file that is no audio.
NAMES = ["sine -23 dBFS.wav", "café déjà vu.flac", "日本語 テスト.wav", "🎵 song 😀.mp3",
         "broken.wav"]
gen(signals, NAMES[0], 10, "0.0707*sin(2*PI*1000*t)", "-c:a", "pcm_s16le")
gen(signals, NAMES[1], 8, "0.125*sin(2*PI*1000*t)", "-c:a", "flac")
gen(signals, NAMES[2], 12, "pow(10\\,(-35+5*mod(floor(t/3)\\,4))/20)*sin(2*PI*440*t)",
    "-c:a", "pcm_s16le")
gen(signals, NAMES[3], 6, "0.2*sin(2*PI*500*t)", "-c:a", "libmp3lame", "-b:a", "192k")
with open(os.path.join(signals, NAMES[4]), "w") as f:
    f.write("This is plain text, not audio.\n")
# Long enough that a batch is still running when the test acts on it.
LONG = [f"long {i}.wav" for i in range(1, 4)]
for name in LONG:
    if os.path.isfile(os.path.join(long_dir, name)):
        continue  # the same every run
    subprocess.run([host_ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=f=1000:r=48000:d=900", "-c:a", "pcm_s16le",
                    os.path.join(long_dir, name)], check=True)

linux_env = dict(os.environ, PATH=os.path.dirname(host_ffmpeg) + os.pathsep + os.environ["PATH"])
linux_csv = subprocess.run([linux_scan, *[os.path.join(signals, n) for n in NAMES]],
                           env=linux_env, capture_output=True, timeout=300).stdout

# ffmpeg.exe beside the program, as a user puts it.
beside = os.path.join(stage_bin, "ffmpeg.exe")
if not os.path.isfile(beside):
    try:
        os.link(windows_ffmpeg, beside)
    except OSError:
        shutil.copyfile(windows_ffmpeg, beside)

# Wine's own fonts, which it does not find by itself.
fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
os.makedirs(fonts, exist_ok=True)
for font in os.listdir("/usr/share/wine/fonts"):
    if font.endswith(".ttf") and not os.path.exists(os.path.join(fonts, font)):
        shutil.copyfile(os.path.join("/usr/share/wine/fonts", font), os.path.join(fonts, font))

# ---- a virtual X server of our own ------------------------------------------
# Room for the window at 150% and more.
xvfb, display = start_xvfb("2560x1600x24")
x_env = dict(os.environ, DISPLAY=display)

children = [xvfb]


def finish(status):
    for child in reversed(children):
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
    sys.exit(status)


def xdotool(*args):
    run = subprocess.run(["xdotool", *args], env=x_env, capture_output=True, text=True,
                         timeout=30)
    if run.returncode != 0 and run.stderr:
        print("xdotool", *args, ":", run.stderr.strip(), flush=True)
    return run.stdout.strip()


def wait_for(what, predicate, timeout=60, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    check(False, f"timed out waiting for {what}; on screen:\n" + screen_report())
    finish(1)


def screen_report():
    """The visible windows, named and placed: what was in the way."""
    return "\n".join(f"  {xdotool('getwindowname', wid)!r}: " +
                     " ".join(xdotool("getwindowgeometry", wid).split("\n")[1:])
                     for wid in xdotool("search", "--onlyvisible", "--name", "").split())


def window_named(title):
    found = xdotool("search", "--onlyvisible", "--name", f"^{title}$").split()
    return found[0] if found else None


def ffmpeg_children():
    """Wine processes running the ffmpeg.exe of this test."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if "ffmpeg.exe" in line and ("long" in line or "signals" in line):
            found.append(pid)
    return found


# ---- the program and the reader ----------------------------------------------
server = f"QuellaroTest{os.getpid()}"
env = dict(x_env, **wine_env, QUELLARO_TEST_DDE=server)
reader_script = os.path.join(work, "reader.tcl")
mailbox = os.path.join(work, "mailbox")
# The reader keeps Tcl's event loop turning (DDE asks every top-level window,
# Tcl's hidden ones included, and waits for their answers), and takes its
# questions as files: Wine gives a Windows tclsh neither a readable pipe
# from Linux nor sockets.
with open(reader_script, "w") as f:
    f.write("""package require dde
lassign $argv server mailbox
set n 0
proc poll {} {
    set question [file join $::mailbox $::n.q]
    if {[file exists $question]} {
        set f [open $question rb]
        set script [encoding convertfrom utf-8 [read $f]]
        close $f
        if {[catch {dde eval $::server $script} result]} { set tag ERR } else { set tag OK }
        set f [open $question.part wb]
        puts -nonewline $f [encoding convertto utf-8 "$tag $result"]
        close $f
        # Wine's rename fails now and then on a loaded machine; again.
        for {set try 0} {[catch {file rename -force $question.part \\
                [file join $::mailbox $::n.a]}] && $try < 50} {incr try} { after 50 }
        file delete $question
        incr ::n
        after 0 poll
    } else {
        after 20 poll
    }
}
poll
vwait forever
""")


class Window:
    def __init__(self, args):
        started = time.monotonic()
        self.process = subprocess.Popen(wine + [program, *args], env=env)
        children.append(self.process)
        shutil.rmtree(mailbox, ignore_errors=True)
        os.makedirs(mailbox)
        self.asked = 0
        self.reader = subprocess.Popen(wine + [tclsh, windows_path(reader_script), server,
                                               windows_path(mailbox)], env=env)
        children.append(self.reader)
        self.wid = wait_for("the window", lambda: window_named("Quellaro"), timeout=90)
        wait_for("the window's DDE server",
                 lambda: self.ask("winfo viewable .", fail_ok=True) == "1", timeout=60)
        self.startup = time.monotonic() - started

    def ask(self, script, fail_ok=False):
        question = os.path.join(mailbox, f"{self.asked}.q")
        answer = os.path.join(mailbox, f"{self.asked}.a")
        self.asked += 1
        with open(question + ".part", "wb") as f:
            f.write(script.encode())
        os.rename(question + ".part", question)
        deadline = time.monotonic() + 60
        while not os.path.exists(answer):
            if time.monotonic() > deadline or self.reader.poll() is not None:
                check(False, f"no answer to {script}")
                finish(1)
            time.sleep(0.01)
        with open(answer, "rb") as f:
            tag, _, text = f.read().decode().partition(" ")
        os.remove(answer)
        if tag != "OK":
            if fail_ok:
                return None
            check(False, f"{script}: {text}")
            finish(1)
        return text

    def enabled(self, button):
        return self.ask(f"{BUTTONS[button]} instate !disabled") == "1"

    def click(self, button, until, what):
        """Clicks the button's middle until `until` holds: without a window
        manager the first event may be lost."""
        widget = BUTTONS[button]
        x, y, w, h = (int(self.ask(f"winfo {k} {widget}"))
                      for k in ("rootx", "rooty", "width", "height"))
        for _ in range(10):
            # A move inside the button first, so Wine knows the pointer is
            # over it; press and release apart, as a hand does.
            xdotool("mousemove", "--sync", str(x + w // 2 - 3), str(y + h // 2 - 2))
            xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2))
            xdotool("mousedown", "1")
            time.sleep(0.1)
            xdotool("mouseup", "1")
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                value = until()
                if value:
                    return value
                time.sleep(0.2)
        check(False, f"clicking {button} gave no {what}; on screen:\n" + screen_report())
        finish(1)

    def status(self):
        return self.ask("set ::quellaro::status_var")

    def table(self):
        return self.ask(f"{AREA} get 1.0 end-1c").split("\n")

    def idle(self):
        return self.enabled("select")


BUTTONS = {name: f".main_frame.top_frame.{name}_btn"
           for name in ("select", "clear", "export", "cancel")}
AREA = ".main_frame.result_frame.result_text"


def type_into(dialog, text):
    """Types text into the dialog's name field (which has the focus), over
    whatever it holds, and presses Return."""
    xdotool("windowfocus", "--sync", dialog)
    # A key that may be lost and its undoing: the field ends empty either way.
    xdotool("key", "--window", dialog, "x")
    time.sleep(0.3)
    xdotool("key", "--window", dialog, "ctrl+a", "BackSpace")
    # Characters off the keyboard map travel through a key code that
    # xdotool maps for the moment: slowly, so Wine reads each one in time.
    xdotool("type", "--delay", "100", text)
    time.sleep(0.3)
    xdotool("key", "Return")


def choose_files(window, folder, names):
    """Picks the files in the open dialog; the batch has started on return.
    A name typed with a character lost makes the dialog say so, or pick
    nothing: the test closes what is open and tries again, as a person
    would."""
    for attempt in range(3):
        dialog = window.click("select", lambda: window_named("Select media files"),
                              "open dialog")
        type_into(dialog, windows_path(folder))
        time.sleep(1)
        type_into(dialog, " ".join(f'"{n}"' for n in names))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if not window_named("Select media files"):
                break
            time.sleep(0.2)
        for _ in range(5):
            if not window_named("Select media files"):
                break
            xdotool("key", "Escape")
            time.sleep(1)
        if not window.idle():
            return
        print(f"open dialog attempt {attempt + 1} started no batch", flush=True)
    check(False, "the open dialog never started the batch")
    finish(1)


def records(data):
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))


# ---- 1. a batch, the table, and the export -----------------------------------
window = Window(["--jobs", "2"])
print(f"window up in {window.startup:.1f} s", flush=True)
icon = subprocess.run(["xprop", "-id", window.wid, "_NET_WM_ICON"], env=x_env,
                      capture_output=True, text=True).stdout
# Wine hands the window manager the large icon, the 32-pixel one of the .ico.
check("Icon (32 x 32)" in icon, f"the window has not our icon: {icon[:300]}")

choose_files(window, signals, NAMES)
wait_for("the batch to end", lambda: window.idle() and window.enabled("export"), timeout=300)
table = window.table()
linux_rows = records(linux_csv)
for row in linux_rows[1:]:
    name, values, error = row[0], row[2:5], row[5]
    line = next((l for l in table if l.split("\t")[0].strip() == name), None)
    if not check(line is not None, f"no table row for {name}: {table}"):
        continue
    cells = [c.strip() for c in line.split("\t")[1:]]
    if error:
        check(len(cells) == 1 and cells[0] != "", f"{name}: {cells}, expected an error")
    else:
        check(cells == values, f"{name}: the table shows {cells}, Linux measures {values}")
check(window.status().startswith("Complete"), f"status after the batch: {window.status()}")
# A move to a monitor at 150% and back, as Windows announces it: the window
# takes the suggested rectangle and its pixel figures follow the scale.
dpi_changed = os.environ.get("QUELLARO_DPI_CHANGED")
if dpi_changed and os.path.isfile(dpi_changed):
    for dpi, size, tabs in [(144, (1220, 940), "675 left 795 left 915 left"),
                            (96, (816, 639), "450 left 530 left 610 left")]:
        subprocess.run(wine + [dpi_changed, str(dpi), "4", "23", str(4 + size[0]),
                               str(23 + size[1])], env=env, check=True, timeout=60)
        wait_for(f"the tab stops at {dpi} dpi", lambda: window.ask(f"{AREA} cget -tabs") == tabs,
                 timeout=20)
        outer = window.ask("wm geometry .")
        check(window.ask("wm minsize .").split()[1] == str(500 * dpi // 96),
              f"minimum size at {dpi} dpi: {window.ask('wm minsize .')}")
        check(window.ask("winfo width .") != "800" or dpi == 96,
              f"the window kept its size at {dpi} dpi: {outer}")
if os.environ.get("QUELLARO_SCREENSHOT"):
    # scripts/screenshot takes the picture of the Windows guide here.
    subprocess.run(["import", "-window", window.wid, os.environ["QUELLARO_SCREENSHOT"]],
                   env=x_env, check=True)

export_path = os.path.join(work, "export Ω 日本 😀.csv")
if os.path.exists(export_path):
    os.remove(export_path)  # a dialog asking to replace it is not this test's
# Typed characters can still go missing on a busy machine (a name without
# its "Ω" is then saved): the test removes such a file and tries again, as a
# person who saw the typo would.
for attempt in range(3):
    for stray in os.listdir(work):
        if stray.startswith("export") and stray.endswith(".csv"):
            os.remove(os.path.join(work, stray))
    dialog = window.click("export", lambda: window_named("Export"), "save dialog")
    type_into(dialog, windows_path(export_path))
    wait_for("the save dialog to close", lambda: not window_named("Export"), 30)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not os.path.isfile(export_path):
        time.sleep(0.2)
    if os.path.isfile(export_path):
        break
    print(f"export attempt {attempt + 1} missed: {os.listdir(work)}, {window.status()}")
wait_for("the export", lambda: os.path.isfile(export_path) and os.path.getsize(export_path) > 0)
time.sleep(0.5)
with open(export_path, "rb") as f:
    exported = f.read()
# Paths aside (the drive and the separator), byte for byte.
mapped = exported.replace(windows_path(signals).encode(), signals.encode())
mapped = mapped.replace(windows_path(signals).replace("\\", "/").encode(), signals.encode())
check(mapped == linux_csv,
      "the export differs from the Linux CSV:\n" + exported.decode("utf-8", "replace") +
      "\nLinux:\n" + linux_csv.decode("utf-8", "replace"))

# The same batch as the HTML report, through the same dialog: its file type
# chosen as the window keeps it between exports, a name typed without an
# extension, which the dialog gives the type's.
report_stem = os.path.join(work, "report Ω 日本")
report_path = report_stem + ".html"
window.ask("set ::quellaro::export_type {Report (HTML)}")
for attempt in range(3):
    for stray in os.listdir(work):
        if stray.startswith("report"):
            os.remove(os.path.join(work, stray))
    dialog = window.click("export", lambda: window_named("Export"), "save dialog")
    type_into(dialog, windows_path(report_stem))
    wait_for("the save dialog to close", lambda: not window_named("Export"), 30)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not os.path.isfile(report_path):
        time.sleep(0.2)
    if os.path.isfile(report_path):
        break
    print(f"report attempt {attempt + 1} missed: {os.listdir(work)}, {window.status()}")
wait_for("the report", lambda: os.path.isfile(report_path) and os.path.getsize(report_path) > 0)
wait_for("the report's status", lambda: window.status().endswith("report Ω 日本.html"), 10)
with open(report_path, "rb") as f:
    report = f.read().decode("utf-8")
check(report.startswith("<!DOCTYPE html>") and report.endswith("</body></html>\n"),
      "the report is not one whole page")
check("<script" not in report and "<link" not in report, "the report fetches or runs something")
check(window.ask("set ::quellaro::export_type") == "Report (HTML)",
      "the dialog did not keep the report's type")
articles = report.split("<article ")[1:]
check(len(articles) == len(linux_rows) - 1,
      f"{len(articles)} tracks in the report, {len(linux_rows) - 1} rows in the table")
for row in linux_rows[1:]:
    name, values, error = row[0], row[2:5], row[5]
    heading = report.find(f"<h2><bdi>{name}</bdi></h2>")
    if not check(heading >= 0, f"no section for {name} in the report"):
        continue
    article = report[heading:report.find("</article>", heading)]
    if error:
        check('data-verdict="none"' in article, f"{name}: measured in the report")
        continue
    for value, unit in zip(values, ("LUFS", "dBTP", "LU")):
        if value:
            check(f'<td class="n">{value} {unit}</td>' in article,
                  f"{name}: {value} {unit} missing from the report")
    check('<svg class="graph"' in article, f"{name}: no graph in the report")
check("<dt>Target</dt><dd>" in report and "<dt>ffmpeg</dt><dd>unknown" not in report,
      "the report names no target or no ffmpeg")

# ---- 2. Cancel a long batch ------------------------------------------------------
window.click("clear", lambda: not window.enabled("export"), "cleared table")
choose_files(window, long_dir, LONG)
wait_for("the long batch to run", lambda: window.enabled("cancel") and ffmpeg_children(), 60)
window.click("cancel", lambda: window.idle(), "cancelled batch")
rows = [l for l in window.table() if l.startswith("long ")]
check(len(rows) == 3 and all(l.rstrip().endswith(".wav") for l in rows),
      f"cancelled rows carry values: {rows}")
wait_for("every ffmpeg.exe to end after Cancel", lambda: not ffmpeg_children(), 20)

# ---- 3. Close the window mid-batch -----------------------------------------------
choose_files(window, long_dir, LONG)
wait_for("the long batch to run again", lambda: len(ffmpeg_children()) == 2, 60)
for _ in range(10):
    xdotool("windowfocus", "--sync", window.wid)
    xdotool("key", "--window", window.wid, "alt+F4")
    try:
        window.process.wait(5)
        break
    except subprocess.TimeoutExpired:
        pass
check(window.process.poll() is not None, "Alt+F4 did not close the window")
wait_for("every ffmpeg.exe to end with the window", lambda: not ffmpeg_children(), 20)

# ---- 4. At 150%, with paths on the command line -----------------------------
# Wine takes the desktop's scale from the user's LogPixels, as Windows did
# before per-monitor scales; the value goes again with the test.
def set_log_pixels(value):
    key = "HKCU\\Control Panel\\Desktop"
    command = (["add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(value), "/f"]
               if value else ["delete", key, "/v", "LogPixels", "/f"])
    subprocess.run(wine + ["reg", *command], env=env, capture_output=True, timeout=120)


set_log_pixels(144)
try:
    window = Window(["--jobs", "2", windows_path(signals)])
    wait_for("the batch from the command line", lambda: window.idle() and
             window.enabled("export"), timeout=300)
    check(window.ask("tk scaling").startswith("1.99"), "LogPixels 144 is not Tk's scaling")
    check(window.ask(f"{AREA} cget -tabs") == "675 left 795 left 915 left",
          "tab stops at 150%: " + window.ask(f"{AREA} cget -tabs"))
    # Never more than the screen has: Wine's desktop in a prefix made without
    # a display is 1024x768, whatever the X server's size.
    screen = [int(window.ask(f"winfo screen{k} .")) for k in ("width", "height")]
    expected = f"{min(1050, screen[0])} {min(750, screen[1])}"
    check(window.ask("wm minsize .") == expected,
          f"minimum size at 150% on a {screen} screen: {window.ask('wm minsize .')}")
    label = ".main_frame.top_frame.thread_label"
    check(int(window.ask(f"winfo reqwidth {label}")) <= int(window.ask(f"winfo width {label}")),
          "the thread label is cut at 150%")
    area_width = int(window.ask(f"winfo width {AREA}"))
    table = window.table()

    def cell_ends(line_number, text):
        """Where each tab-separated cell of a line ends on screen."""
        # A measured row's verdict mark is an image at its first index,
        # which takes an index but no character of the line's text.
        mark = window.ask(f"{AREA} dump -image {line_number}.0 {line_number}.1").strip()
        ends, at = [], 1 if mark else 0
        for cell in text.split("\t"):
            # Tcl 8.6 counts characters in UTF-16: an emoji is two.
            at += len(cell.encode("utf-16-le")) // 2
            if cell.strip():
                box = window.ask(f"{AREA} bbox {line_number}.{at - 1}").split()
                ends.append(int(box[0]) + int(box[2]) if box else None)
            at += 1
        return ends

    header_number = next(i for i, l in enumerate(table, 1) if l.startswith("File Name"))
    header_ends = cell_ends(header_number, table[header_number - 1])[1:]
    for number, text in enumerate(table, 1):
        name = text.split("\t")[0].strip()
        if name not in NAMES or name == "broken.wav":
            continue
        ends = cell_ends(number, text)[1:]
        # Each value ends under its title; a column the screen cut off (see
        # above) is off screen for both.
        check(len(ends) == 3 and all((e is None and (h is None or h > area_width)) or
                                     (e is not None and h is not None and abs(e - h) <= 4)
                                     for e, h in zip(ends, header_ends)),
              f"{name} at 150%: values end at {ends}, titles at {header_ends}, "
              f"area {area_width} wide")
    window.ask("destroy .", fail_ok=True)
    window.process.wait(30)
finally:
    set_log_pixels(None)

if failures:
    print(f"{len(failures)} failure(s)")
    finish(1)
print("the window measured, exported, cancelled and closed as on Linux, and scaled to 150%")
finish(0)
