#!/usr/bin/env python3
"""quellaro-scan.exe --target, --check and --list-targets under Wine with the
real Windows ffmpeg.exe beside it, on signals made just inside and just
outside each kind of limit (integrated, true peak, short-term maximum,
loudness range): the same verdicts and reasons the Linux build gives.

    scan_targets_wine.py HOST_FFMPEG SIGNALS_PARENT WINDOWS_SCAN EMULATOR...

SIGNALS_PARENT is the folder the fixture step (reference_signals.sh) put the
Windows ffmpeg.exe into, in "path bin ü 日本"; the signals are made here,
with the build machine's ffmpeg, in a folder of this test's own. Exits 77
(skipped) when that ffmpeg.exe is missing.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wine_test import (Checks, csv_rows, run_scan, shipped_scanner,  # noqa: E402
                       windows_ffmpeg_or_skip)

host_ffmpeg, parent, windows_scan = map(os.path.abspath, sys.argv[1:4])
emulator = sys.argv[4:]

windows_ffmpeg = windows_ffmpeg_or_skip(parent)
program_dir = os.path.join(parent, "targets Ω 日本")
shutil.rmtree(program_dir, ignore_errors=True)
signals = os.path.join(program_dir, "signals")
os.makedirs(signals)
windows_scanner = shipped_scanner(program_dir, windows_scan, windows_ffmpeg)


def amplitude(lufs):
    # A 1 kHz sine on both channels reads as loud, in LUFS, as its peak is
    # in dBFS.
    return f"{10 ** (lufs / 20):.6f}"


def sine(lufs):
    return amplitude(lufs) + "*sin(2*PI*1000*t)"


def make(name, expression, seconds):
    subprocess.run([host_ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc={expression}:s=48000:c=stereo:d={seconds}", "-c:a", "pcm_f32le",
                    os.path.join(signals, name)], check=True, timeout=300)
    return name


def swell(extra):
    return ("0.2*sin(2*PI*1000*t)+if(between(t\\,2\\,2.002)\\," + extra +
            "*sin(2*PI*1000*t)\\,0)")


def burst(loud, quiet):
    return ("if(between(t\\,10\\,14)\\," + amplitude(loud) + "\\," + amplitude(quiet) +
            ")*sin(2*PI*1000*t)")


alternating = ("if(lt(mod(t\\,20)\\,10)\\," + amplitude(-20) + "\\," + amplitude(-28) +
               ")*sin(2*PI*1000*t)")

# (target, shown name, [(file, verdict, reason)]), as the Linux test has them.
cases = [
    ("ebu-r128", "EBU R 128", [
        (make("inside.wav", sine(-22.7), 6), "Pass", ""),
        (make("loud.wav", sine(-22.2), 6), "Fail", "0.3 LU too loud"),
        (make("quiet.wav", sine(-23.8), 6), "Fail", "0.3 LU too quiet"),
    ]),
    ("streaming", "Streaming (-14 LUFS)", [
        (make("peak under.wav", swell("0.67"), 6), "Pass", ""),
        (make("peak over.wav", swell("0.72"), 6), "Fail", "true peak 0.3 dB over"),
    ]),
    ("ebu-r128-s1", "EBU R 128 s1 (short-form)", [
        (make("burst under.wav", burst(-18.3, -25.148), 24), "Pass", ""),
        (make("burst over.wav", burst(-17.7, -25.82), 24), "Fail", "short-term max 0.3 LU over"),
    ]),
    ("custom:integrated-min=-30,integrated-max=-15,lra=8.3",
     "Custom (integrated-min=-30.0,integrated-max=-15.0,true-peak=-1.0,lra=8.3)", [
        (make("range.wav", alternating, 60), "Pass", ""),
    ]),
    ("custom:integrated-min=-30,integrated-max=-15,lra=7.7",
     "Custom (integrated-min=-30.0,integrated-max=-15.0,true-peak=-1.0,lra=7.7)", [
        ("range.wav", "Fail", "loudness range 0.3 LU over"),
    ]),
]
with open(os.path.join(signals, "broken.wav"), "wb") as f:
    f.write(b"RIFF\x00\x00\x00\x00not audio at all")

check = Checks()


def scan(args):
    return run_scan(emulator + [windows_scanner] + args, signals)


HEADER = ["File Name", "File Path", "LUFS", "TP", "LRA", "Error", "Target", "Verdict", "Reason",
          "Max momentary", "Max short-term", "Length", "Track", "Dual mono"]

for target, shown, files in cases:
    status, out, err = scan(["--target", target] + [name for name, _, _ in files])
    check(status == 0, f"{target}: exit status {status}\n{err}")
    check(out.startswith(b"\xef\xbb\xbf") and out.count(b"\r\n") == out.count(b"\n"),
          f"{target}: not the CSV's framing")
    rows = csv_rows(out)
    check(rows[:1] == [HEADER], f"{target}: header {rows[:1]}")
    by_name = {row[0]: row for row in rows[1:] if row}
    for name, verdict, reason in files:
        row = by_name.get(name)
        check(row is not None and len(row) == len(HEADER), f"{target}: no full row for {name}")
        if row is None or len(row) != len(HEADER):
            continue
        check(row[6:9] == [shown, verdict, reason],
              f"{target}: {name}: {row[6:9]}, not {[shown, verdict, reason]} ({row})")
        check(row[9] != "" and row[10] != "" and row[11] != "",
              f"{target}: {name}: the meter's extras are missing: {row}")
    check(err.rstrip("\n").rsplit("\n", 1)[-1].endswith(
        # The closing words name a custom target without its values.
        f"{sum(1 for _, v, _ in files if v == 'Pass')} of {len(files)} pass "
        f"{shown.split(' (integrated')[0]}"),
        f"{target}: closing text {err}")

# --check: 0 when all pass, 3 when a measured file fails, 1 (before 3) when a
# file could not be measured.
for args, expected in [
    (["--target", "ebu-r128", "--check", "inside.wav"], 0),
    (["--check", "--target", "ebu-r128", "inside.wav", "loud.wav"], 3),
    (["--target", "ebu-r128", "loud.wav"], 0),
    (["--target", "ebu-r128", "--check", "loud.wav", "broken.wav"], 1),
]:
    status, out, err = scan(args)
    check(status == expected, f"{args}: exit status {status}, not {expected}\n{err}")

status, out, err = scan(["--list-targets"])
listing = out.decode("utf-8", "replace").replace("\r\n", "\n")
check(status == 0 and listing.startswith("default ") and "\nebu-r128-s1 " in listing and
      "\ncustom " in listing, f"--list-targets: {status}\n{listing}\n{err}")

status, out, err = scan(["--target", "bbc", "inside.wav"])
check(status == 2 and "unknown target 'bbc' (the targets are: default, ebu-r128," in err,
      f"an unknown target: {status}\n{err}")

if check.failures:
    print("\n".join(check.failures))
    sys.exit(1)
print(f"{sum(len(files) for _, _, files in cases)} verdicts, the --check statuses, "
      "the list and the usage error as on Linux")
shutil.rmtree(program_dir, ignore_errors=True)
