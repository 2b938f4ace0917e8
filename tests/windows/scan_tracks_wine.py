#!/usr/bin/env python3
"""quellaro-scan.exe under Wine with the real Windows ffmpeg.exe beside it, on
files of several audio tracks and a video without audio, writes the same CSV
records and the same curve files as the Linux build's quellaro-scan with the
build machine's ffmpeg.

    scan_tracks_wine.py LINUX_SCAN HOST_FFMPEG PARENT WINDOWS_SCAN EMULATOR...

PARENT is the folder of the real-ffmpeg fixture (reference_signals.sh), which
holds the Windows ffmpeg.exe in "path bin ü 日本"; the files go to
PARENT/tracks. Exits 77 (skipped) when that ffmpeg.exe or the Linux scanner
is missing.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_test import (Checks, csv_rows, host_ffmpeg_env, linux_scan_or_skip,  # noqa: E402
                       run_scan, shipped_scanner, windows_ffmpeg_or_skip)

linux_scan, host_ffmpeg, parent, windows_scan = map(os.path.abspath, sys.argv[1:5])
emulator = sys.argv[5:]

windows_ffmpeg = windows_ffmpeg_or_skip(parent)
linux_scan_or_skip(linux_scan)

work = os.path.join(parent, "tracks")
shutil.rmtree(work, ignore_errors=True)
signals = os.path.join(work, "signals")
os.makedirs(signals)


def make(name, *args):
    subprocess.run([host_ffmpeg, "-nostdin", "-v", "error", "-y", *args,
                    os.path.join(signals, name)], check=True, timeout=300)


def sine(exprs, seconds=2):
    return ["-f", "lavfi", "-i", f"aevalsrc=exprs={exprs}:s=48000:d={seconds}"]


TONE = "0.0707*sin(2*PI*1000*t)"
FRONT = "0.1292*sin(2*PI*1000*t)"
make("film Ω.mkv", *sine(f"{TONE}|{TONE}"), *sine(f"{FRONT}|{FRONT}|{FRONT}|0|0|0"),
     "-map", "0", "-map", "1", "-c:a", "flac", "-metadata:s:a:1", "language=eng")
make("clip.mp4", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2", *sine(f"{TONE}|{TONE}"),
     *sine("0.1*sin(2*PI*440*t)"), "-map", "0", "-map", "1", "-map", "2", "-c:v", "mpeg4",
     "-c:a", "aac")
four = []
for amplitude in ("0.3", "0.1", "0.2", "0.05"):
    four += sine(f"{amplitude}*sin(2*PI*1000*t)")
make("four mono.mkv", *four, "-map", "0", "-map", "1", "-map", "2", "-map", "3",
     "-c:a", "pcm_s24le")
make("no audio.mp4", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-an", "-c:v", "mpeg4")

windows_scanner = shipped_scanner(os.path.join(work, "scan Ω 日本"), windows_scan, windows_ffmpeg)
linux_status, linux_csv, linux_err = run_scan(
    [linux_scan, "--curves", "linux curves", "signals"], work, host_ffmpeg_env(host_ffmpeg))
windows_status, windows_csv, windows_err = run_scan(
    emulator + [windows_scanner, "--curves", "windows curves", "signals"], work)

check = Checks()
linux_rows = csv_rows(linux_csv)
windows_rows = csv_rows(windows_csv)
check(linux_status == windows_status == 1,
      f"exit statuses {linux_status} (Linux), {windows_status} (Windows), not both 1")
check(len(linux_rows) == 1 + 2 + 2 + 4 + 1, f"Linux wrote {len(linux_rows)} rows")
check(len(windows_rows) == len(linux_rows), f"Windows wrote {len(windows_rows)} rows")
for linux_row, windows_row in zip(linux_rows, windows_rows):
    compared = list(windows_row)
    if len(compared) > 1:
        compared[1] = compared[1].replace("\\", "/")
    check(compared == linux_row, f"records differ:\n  Linux   {linux_row}\n  Windows {windows_row}")

by_name = {row[0]: row for row in windows_rows[1:] if row}
anchors = {
    "film Ω.mkv · 1/2 stereo": ["-23.0", "-23.0", "0.0", ""],
    "film Ω.mkv · 2/2 5.1 eng": ["-16.0", None, "0.0", ""],
    "four mono.mkv · 2/4 mono": ["-23.0", "-20.0", "0.0", ""],
    "clip.mp4 · 2/2 mono": [None, None, None, ""],
    "no audio.mp4": ["", "", "", "No audio track"],
}
for name, cells in anchors.items():
    row = by_name.get(name)
    check(row is not None, f"no Windows record for {name}")
    if row is None:
        continue
    for got, want in zip(row[2:], cells):
        check(want is None or got == want, f"{name}: {row[2:]}, not {cells}")

def curve_names(folder):
    path = os.path.join(work, folder)
    return sorted(os.listdir(path)) if os.path.isdir(path) else []


names = curve_names("linux curves")
check(names == curve_names("windows curves"), "curve names differ")
check(len(names) == 8, f"{len(names)} curves, not one per track (8): {names}")
for name in names if names == curve_names("windows curves") else []:
    with open(os.path.join(work, "linux curves", name), "rb") as a, \
            open(os.path.join(work, "windows curves", name), "rb") as b:
        check(a.read() == b.read(), f"curve {name} differs")

if check.failures:
    print("\n".join(check.failures))
    print("\nLinux standard error:\n" + linux_err + "\nWindows standard error:\n" + windows_err)
    print("Linux CSV:\n" + linux_csv.decode("utf-8", "replace"))
    print("Windows CSV:\n" + windows_csv.decode("utf-8", "replace"))
    sys.exit(1)
print(f"{len(windows_rows) - 1} records and {len(names)} curves equal")
shutil.rmtree(work, ignore_errors=True)
