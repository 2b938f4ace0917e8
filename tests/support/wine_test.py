"""What the test scripts that drive Windows programs under Wine share: the
build's Wine command, a Wine prefix kept to one test, an X server of the
test's own, and for the scanner's tests the Windows ffmpeg.exe, the scanner
as shipped beside it, its runs and the checks gathered."""

import contextlib
import csv
import io
import os
import pathlib
import shutil
import subprocess
import sys
import time

from checks import Checks  # noqa: F401 (the Wine scripts take it from here)


def wine_command(emulator):
    """The build's emulator (`env VAR=VALUE... wine64`, or the Wine program
    alone) split into the command that starts a Windows program and the
    variables it sets."""
    words = list(emulator)
    variables = {}
    if words and os.path.basename(words[0]) == "env":
        words.pop(0)
        while words and "=" in words[0] and not words[0].startswith("/"):
            name, value = words.pop(0).split("=", 1)
            variables[name] = value
    return words, variables


@contextlib.contextmanager
def own_prefix(wine, env, prefix):
    """A Wine prefix for one test alone, kept between its runs, with a server
    of its own for as long as the block lasts. Sets WINEPREFIX in env.

    Wine's desktop lives in the program that first needed it and draws on
    that program's X display: in a prefix that other tests share, a console
    program they start without a display makes a desktop on which no window
    is ever seen."""
    prefix = pathlib.Path(prefix)
    env["WINEPREFIX"] = str(prefix)
    prefix.mkdir(parents=True, exist_ok=True)
    wineserver = os.path.join(os.path.dirname(wine[0]), "wineserver")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Left to itself the server ends a few seconds after its last program,
    # and a program started in that moment fails. (It says so and fails when
    # one is up already, which serves as well.) It keeps none of our output.
    subprocess.run([wineserver, "-p"], env=env, timeout=60, **quiet)
    try:
        # The first program on a fresh server starts Wine's services, which
        # keep its output open for as long as the server lives: the boot
        # starts them with nothing to keep, so a test can read a program's
        # output to its end.
        fresh = not (prefix / "system.reg").is_file()
        subprocess.run(wine + ["wineboot"] + (["-i"] if fresh else []), env=env, timeout=300,
                       **quiet)
        yield prefix
    finally:
        subprocess.run([wineserver, "-k"], env=env, timeout=60, **quiet)


def start_xvfb(screen="1280x1024x24"):
    """An Xvfb on a display number it chose itself: (server, ":N")."""
    # A server starting at the same moment may take the same display
    # number: this one then ends at once, and another try finds a free one.
    for _ in range(5):
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                                   "-nolisten", "tcp"],
                                  pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if number.strip():
            time.sleep(0.5)
            if server.poll() is None:
                return server, ":" + number.decode().strip()
        if server.poll() is None:
            server.kill()
        server.wait()
    raise SystemExit("Xvfb did not start")


# The exit status by which a test tells CTest it was skipped.
SKIPPED = 77


def windows_ffmpeg_or_skip(parent):
    """The Windows ffmpeg.exe the real-ffmpeg fixture (reference_signals.sh)
    put into PARENT, in a folder with blanks and non-Latin letters; the test
    is skipped when it is missing."""
    ffmpeg = os.path.join(parent, "path bin ü 日本", "ffmpeg.exe")
    if not os.path.isfile(ffmpeg):
        print(f"SKIPPED: no Windows ffmpeg.exe at {ffmpeg} (scripts/test fetches it with npm)")
        sys.exit(SKIPPED)
    return ffmpeg


def linux_scan_or_skip(linux_scan):
    """Skips the test when the Linux build's quellaro-scan is missing."""
    if not os.access(linux_scan, os.X_OK):
        print(f"SKIPPED: no Linux quellaro-scan at {linux_scan}: build the default preset first "
              "(scripts/test does), or point QUELLARO_LINUX_SCAN at one")
        sys.exit(SKIPPED)


def shipped_scanner(folder, windows_scan, windows_ffmpeg):
    """The Windows scanner as shipped, ffmpeg.exe beside it, in FOLDER (made
    if missing; a name with blanks and non-Latin letters, as users have);
    ffmpeg.exe a hard link where the file system allows (64 MB). The
    scanner's path."""
    os.makedirs(folder, exist_ok=True)
    scanner = os.path.join(folder, "quellaro-scan.exe")
    shutil.copyfile(windows_scan, scanner)
    try:
        os.link(windows_ffmpeg, os.path.join(folder, "ffmpeg.exe"))
    except OSError:
        shutil.copyfile(windows_ffmpeg, os.path.join(folder, "ffmpeg.exe"))
    return scanner


def host_ffmpeg_env(host_ffmpeg):
    """This process's environment with the build machine's ffmpeg first on
    PATH, for the Linux scanner's bare "ffmpeg"."""
    return dict(os.environ, PATH=os.path.dirname(host_ffmpeg) + os.pathsep + os.environ["PATH"])


def run_scan(argv, cwd, env=None):
    """A scanner run to its end (a single Wine start for a Windows one: it
    measures every file with its own children): its exit status, standard
    output as bytes and standard error as text with Unix line ends."""
    run = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=1500)
    return (run.returncode, run.stdout,
            run.stderr.decode("utf-8", "replace").replace("\r\n", "\n"))


def csv_rows(data):
    """A CSV the scanner wrote, as rows of cells."""
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
