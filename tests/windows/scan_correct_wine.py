#!/usr/bin/env python3
"""quellaro-scan.exe --correct under Wine with the real Windows ffmpeg.exe
beside it: files with non-Latin names, too quiet and too loud, get copies
in a folder whose name has a blank and non-Latin letters; each copy measures
at the target with the Linux build's scanner, keeps its format as ffprobe
reads it, and leaves its original's bytes as they were. A run again with
the results database takes the kept corrections instead of copying again.

    scan_correct_wine.py LINUX_SCAN HOST_FFMPEG PARENT WINDOWS_SCAN EMULATOR...

PARENT is the folder of the real-ffmpeg fixture (reference_signals.sh), which
holds the Windows ffmpeg.exe; the files go to PARENT/correct. Exits 77
(skipped) when that ffmpeg.exe or the Linux scanner is missing.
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

work = os.path.join(parent, "correct")
shutil.rmtree(work, ignore_errors=True)
signals = os.path.join(work, "signals")
os.makedirs(signals)
COPIES = "copies ü 日本"


def make(name, *args):
    subprocess.run([host_ffmpeg, "-nostdin", "-v", "error", "-y", *args,
                    os.path.join(signals, name)], check=True, timeout=300)


def tone(amplitude, channels=2):
    wave = f"{amplitude}*sin(2*PI*1000*t)"
    return ["-f", "lavfi", "-i", f"aevalsrc=exprs={'|'.join([wave] * channels)}:s=48000:d=4"]


# name: (the signal's arguments, lossy)
FILES = {
    "tiché Ωμέγα.wav": (tone(0.02) + ["-c:a", "pcm_s24le"], False),
    "громко 日本.flac": (tone(0.5) + ["-c:a", "flac"], False),
    "quiet ü.m4a": (tone(0.02) + ["-c:a", "aac", "-b:a", "128k"], True),
    "two tracks.mkv": (tone(0.02) + tone(0.3) + ["-map", "0", "-map", "1", "-c:a", "flac",
                                                 "-metadata:s:a:1", "language=eng"], False),
}
for name, (args, _) in FILES.items():
    make(name, *args)
originals = {name: open(os.path.join(signals, name), "rb").read() for name in FILES}


def probe(path):
    run = subprocess.run(
        [os.path.join(os.path.dirname(host_ffmpeg), "ffprobe"), "-v", "error", "-show_entries",
         "stream=index,codec_type,codec_name,sample_rate,sample_fmt,bits_per_raw_sample,"
         "channel_layout:stream_tags=language", "-of", "compact", path],
        capture_output=True, timeout=120)
    return run.stdout.decode("utf-8", "replace")


scanner = shipped_scanner(os.path.join(work, "scan Ω 日本"), windows_scan, windows_ffmpeg)
argv = emulator + [scanner, "--db", "r.db", "--target", "ebu-r128", "--correct", COPIES,
                   "signals"]
status, out, err = run_scan(argv, work)

check = Checks()
check(status == 0, f"exit status {status}, not 0")
rows = csv_rows(out)
check(bool(rows) and rows[0][-6:] == ["Gain", "Corrected integrated", "Corrected true peak",
                                      "Corrected verdict", "Correction", "Copy"],
      f"the CSV's titles: {rows[:1]}")
check(len(rows) == 1 + 5, f"{len(rows) - 1} records, not 5")
check("4 corrected, 0 already passing, 0 could not be corrected" in err,
      "the closing line does not count 4 corrected")
copies = os.path.join(work, COPIES)
listed = sorted(os.listdir(copies)) if os.path.isdir(copies) else []
check(listed == sorted(FILES), f"the copies' folder holds {listed}")

# The copies measured by the Linux build with the build machine's ffmpeg.
linux_status, linux_out, linux_err = run_scan([linux_scan, COPIES], work,
                                              host_ffmpeg_env(host_ffmpeg))
check(linux_status == 0, f"the Linux scanner ended {linux_status} on the copies: {linux_err}")
for row in csv_rows(linux_out)[1:]:
    if not row:
        continue
    lossy = any(row[0].startswith(name) and FILES[name][1] for name in FILES)
    try:
        integrated, peak = float(row[2]), float(row[3])
    except ValueError:
        check(False, f"{row[0]}: no values ({row})")
        continue
    check(abs(integrated + 23.0) <= (0.2 if lossy else 0.1),
          f"{row[0]}: the copy measures {integrated} LUFS, not -23")
    check(peak <= -1.0, f"{row[0]}: the copy's true peak {peak} is over -1")
for name in FILES:
    copy = os.path.join(copies, name)
    if os.path.isfile(copy):
        before, after = probe(os.path.join(signals, name)), probe(copy)
        check(before == after, f"{name}: ffprobe differs\n  original {before}\n  copy     {after}")
    with open(os.path.join(signals, name), "rb") as original:
        check(original.read() == originals[name], f"{name}: the original changed")

# Again with the database: nothing copied again, the same CSV.
stamps = {name: os.stat(os.path.join(copies, name)).st_mtime_ns
          for name in FILES if os.path.isfile(os.path.join(copies, name))}
again_status, again_out, again_err = run_scan(argv, work)
check(again_status == 0, f"the second run ended {again_status}: {again_err}")
check(again_out == out, "the second run's CSV differs from the first's")
check("4 files not corrected again" in again_err,
      f"the second run does not say it took the kept corrections:\n{again_err}")
check(all(os.stat(os.path.join(copies, name)).st_mtime_ns == stamp
          for name, stamp in stamps.items()), "a copy was written again")

if check.failures:
    print("\n".join(check.failures))
    print("\nWindows standard error:\n" + err + "\nSecond run:\n" + again_err)
    print("Windows CSV:\n" + out.decode("utf-8", "replace"))
    print("Linux CSV of the copies:\n" + linux_out.decode("utf-8", "replace"))
    sys.exit(1)
print(f"{len(FILES)} copies at the target, formats kept, originals unchanged")
shutil.rmtree(work, ignore_errors=True)
