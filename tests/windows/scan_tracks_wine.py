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
    print(f"SKIPPED: no Linux quellaro-scan at {linux_scan}")
    sys.exit(SKIPPED)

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

program_dir = os.path.join(work, "scan Ω 日本")
os.makedirs(program_dir)
shutil.copyfile(windows_scan, os.path.join(program_dir, "quellaro-scan.exe"))
shutil.copyfile(windows_ffmpeg, os.path.join(program_dir, "ffmpeg.exe"))


def scan(argv, curves, env=None):
    run = subprocess.run(argv + ["--curves", curves, "signals"], cwd=work, env=env,
                         capture_output=True, timeout=1500)
    return run.returncode, run.stdout, run.stderr.decode("utf-8", "replace")


env = dict(os.environ, PATH=os.path.dirname(host_ffmpeg) + os.pathsep + os.environ["PATH"])
linux_status, linux_csv, linux_err = scan([linux_scan], "linux curves", env)
windows_status, windows_csv, windows_err = scan(
    emulator + [os.path.join(program_dir, "quellaro-scan.exe")], "windows curves")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def records(data):
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))


linux_rows = records(linux_csv)
windows_rows = records(windows_csv)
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

if failures:
    print("\n".join(failures))
    print("\nLinux standard error:\n" + linux_err + "\nWindows standard error:\n" + windows_err)
    print("Linux CSV:\n" + linux_csv.decode("utf-8", "replace"))
    print("Windows CSV:\n" + windows_csv.decode("utf-8", "replace"))
    sys.exit(1)
print(f"{len(windows_rows) - 1} records and {len(names)} curves equal")
shutil.rmtree(work, ignore_errors=True)
