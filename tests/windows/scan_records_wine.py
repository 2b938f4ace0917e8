#!/usr/bin/env python3
"""quellaro-scan.exe under Wine with the real Windows ffmpeg.exe beside it
writes the same CSV records as the Linux build's quellaro-scan with the build
machine's ffmpeg, for the reference signals in the same folder.

    scan_records_wine.py LINUX_SCAN HOST_FFMPEG SIGNALS_PARENT WINDOWS_SCAN EMULATOR...

SIGNALS_PARENT is the folder the fixture step (reference_signals.sh) filled:
signals/ and the Windows ffmpeg.exe in "path bin ü 日本". Exits 77 (skipped)
when that ffmpeg.exe or the Linux scanner is missing.
"""
import csv
import io
import os
import shutil
import subprocess
import sys

SKIPPED = 77

linux_scan, host_ffmpeg, parent, windows_scan = map(os.path.abspath, sys.argv[1:5])
emulator = sys.argv[5:]

windows_ffmpeg = os.path.join(parent, "path bin ü 日本", "ffmpeg.exe")
if not os.path.isfile(windows_ffmpeg):
    print(f"SKIPPED: no Windows ffmpeg.exe at {windows_ffmpeg} (scripts/test fetches it with npm)")
    sys.exit(SKIPPED)
if not os.access(linux_scan, os.X_OK):
    print(f"SKIPPED: no Linux quellaro-scan at {linux_scan}: build the default preset first "
          "(scripts/test does), or point QUELLARO_LINUX_SCAN at one")
    sys.exit(SKIPPED)
signals = os.path.join(parent, "signals")
if not os.path.isdir(signals):
    sys.exit(f"the fixture step wrote no signals into {signals}")

# The Windows scanner as shipped: ffmpeg.exe beside it, in a folder with a
# non-Latin name and blanks. A hard link where the file system allows (64 MB).
program_dir = os.path.join(parent, "scan Ω 日本")
shutil.rmtree(program_dir, ignore_errors=True)
os.makedirs(program_dir)
shutil.copyfile(windows_scan, os.path.join(program_dir, "quellaro-scan.exe"))
try:
    os.link(windows_ffmpeg, os.path.join(program_dir, "ffmpeg.exe"))
except OSError:
    shutil.copyfile(windows_ffmpeg, os.path.join(program_dir, "ffmpeg.exe"))


def scan(argv, env=None):
    # Both get the same relative folder from the same working directory, so
    # their File Path columns differ only in the separator.
    run = subprocess.run(argv + ["signals"], cwd=parent, env=env, capture_output=True,
                         timeout=1500)
    return run.returncode, run.stdout, run.stderr.decode("utf-8", "replace").replace("\r\n", "\n")


# The build machine's ffmpeg, the one the signals were made and measured with,
# first on PATH for the Linux scanner's bare "ffmpeg".
env = dict(os.environ, PATH=os.path.dirname(host_ffmpeg) + os.pathsep + os.environ["PATH"])
linux_status, linux_csv, linux_err = scan([linux_scan], env)
# A single Wine start: the scanner measures every file with its own children.
windows_status, windows_csv, windows_err = scan(emulator + [os.path.join(program_dir,
                                                                         "quellaro-scan.exe")])

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def records(data, who):
    # The CSV's own framing (byte order mark, CR LF) is the same on both, as
    # the golden file test holds; checked here once more on real output.
    check(data.startswith(b"\xef\xbb\xbf"), f"{who}: no byte order mark")
    check(data.count(b"\r\n") == data.count(b"\n"), f"{who}: a line end without CR")
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))


linux_rows = records(linux_csv, "Linux")
windows_rows = records(windows_csv, "Windows")

check(linux_status == windows_status == 1,
      f"exit statuses {linux_status} (Linux) and {windows_status} (Windows), not both 1 "
      "(five files fail)")
# The closing text counts the files and the failures.
check(linux_err.rstrip("\n").rsplit("\n", 1)[-1] == windows_err.rstrip("\n").rsplit("\n", 1)[-1],
      "closing texts differ")

# What must be equal, field by field: the header, the order of the records,
# the file name, the three values as printed (both print one digit after
# the point, so equal text is an equal reading) and the error cell. The file
# path is the folder as given joined with the name by the system's own
# separator: Windows' with "\" in place of "/" must be Linux's, whole.
expected_count = len(os.listdir(signals)) + 1  # every signal is a supported file, plus the header
check(len(linux_rows) == expected_count, f"Linux wrote {len(linux_rows)} rows, not {expected_count}")
check(len(windows_rows) == len(linux_rows),
      f"Windows wrote {len(windows_rows)} rows, Linux {len(linux_rows)}")
for index, (linux_row, windows_row) in enumerate(zip(linux_rows, windows_rows)):
    compared = list(windows_row)
    if index > 0 and len(compared) > 1:
        check("/" not in compared[1], f"a \"/\" in the Windows path {compared[1]}")
        compared[1] = compared[1].replace("\\", "/")
    check(compared == linux_row, f"records differ:\n  Linux   {linux_row}\n  Windows {windows_row}")

# Anchors, so that both agreeing on nonsense (every file failing, say) shows.
by_name = {row[0]: row for row in windows_rows[1:] if row}
anchors = {
    "sine -23 dBFS.wav": ["-23.0", "-23.0", "0.0", ""],
    "Ωμέγα 日本語 テスト.flac": None,
    "🎵 song 😀.mp3": None,
    "short 0.1 s.wav": ["", "", "", "Too short"],
    "short 0.3 s.wav": ["", "", "", "Too short"],
    "short 0.39 s.wav": ["", "", "", "Too short"],
    "short 0.41 s.wav": ["-23.0", "-23.0", "0.0", ""],
    "short 0.5 s.wav": ["-23.0", "-23.0", "0.0", ""],
    "silence.wav": ["-70.0", "", "0.0", ""],
    "broken.wav": ["", "", "", "ffmpeg error"],
    "cut header.wav": ["", "", "", "ffmpeg error"],
}
for name, cells in anchors.items():
    row = by_name.get(name)
    check(row is not None, f"no Windows record for {name}")
    if row is None:
        continue
    if cells is None:
        check(row[2] != "" and row[5] == "", f"{name} not measured: {row}")
    else:
        check(row[2:] == cells, f"{name}: {row[2:]}, not {cells}")

if failures:
    print("\n".join(failures))
    print("\nLinux standard error:\n" + linux_err + "\nWindows standard error:\n" + windows_err)
    print("Linux CSV:\n" + linux_csv.decode("utf-8", "replace"))
    print("Windows CSV:\n" + windows_csv.decode("utf-8", "replace"))
    sys.exit(1)
print(f"{len(windows_rows) - 1} records equal; exit status {windows_status} and closing text "
      f"\"{windows_err.rstrip().rsplit(chr(10), 1)[-1]}\" on both")
shutil.rmtree(program_dir, ignore_errors=True)
