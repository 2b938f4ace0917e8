#!/usr/bin/env python3
"""quellaro-scan.exe under Wine with the real Windows ffmpeg.exe beside it
writes the same CSV records as the Linux build's quellaro-scan with the build
machine's ffmpeg, for the reference signals in the same folder.

    scan_records_wine.py LINUX_SCAN HOST_FFMPEG SIGNALS_PARENT WINDOWS_SCAN EMULATOR...

SIGNALS_PARENT is the folder the fixture step (reference_signals.sh) filled:
signals/ and the Windows ffmpeg.exe in "path bin ü 日本". Exits 77 (skipped)
when that ffmpeg.exe or the Linux scanner is missing.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_test import (Checks, csv_rows, host_ffmpeg_env, linux_scan_or_skip,  # noqa: E402
                       run_scan, shipped_scanner, windows_ffmpeg_or_skip)

linux_scan, host_ffmpeg, parent, windows_scan = map(os.path.abspath, sys.argv[1:5])
emulator = sys.argv[5:]

windows_ffmpeg = windows_ffmpeg_or_skip(parent)
linux_scan_or_skip(linux_scan)
signals = os.path.join(parent, "signals")
if not os.path.isdir(signals):
    sys.exit(f"the fixture step wrote no signals into {signals}")

program_dir = os.path.join(parent, "scan Ω 日本")
shutil.rmtree(program_dir, ignore_errors=True)
windows_scanner = shipped_scanner(program_dir, windows_scan, windows_ffmpeg)

# Both get the same relative folder from the same working directory, so
# their File Path columns differ only in the separator. The build machine's
# ffmpeg is the one the signals were made and measured with.
linux_status, linux_csv, linux_err = run_scan([linux_scan, "signals"], parent,
                                              host_ffmpeg_env(host_ffmpeg))
windows_status, windows_csv, windows_err = run_scan(emulator + [windows_scanner, "signals"],
                                                    parent)

check = Checks()


def records(data, who):
    # The CSV's own framing (byte order mark, CR LF) is the same on both, as
    # the golden file test holds; checked here once more on real output.
    check(data.startswith(b"\xef\xbb\xbf"), f"{who}: no byte order mark")
    check(data.count(b"\r\n") == data.count(b"\n"), f"{who}: a line end without CR")
    return csv_rows(data)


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

if check.failures:
    print("\n".join(check.failures))
    print("\nLinux standard error:\n" + linux_err + "\nWindows standard error:\n" + windows_err)
    print("Linux CSV:\n" + linux_csv.decode("utf-8", "replace"))
    print("Windows CSV:\n" + windows_csv.decode("utf-8", "replace"))
    sys.exit(1)
print(f"{len(windows_rows) - 1} records equal; exit status {windows_status} and closing text "
      f"\"{windows_err.rstrip().rsplit(chr(10), 1)[-1]}\" on both")
shutil.rmtree(program_dir, ignore_errors=True)
