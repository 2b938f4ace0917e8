"""quellaro-scan --json on a batch of real audio: every line validates
against docs/scan-record.schema.json, carries the values of the CSV with
verdicts field for field and the audio's format, with --correct its
correction columns too, jq reads it, and a run from the results database
writes the same values. Usage: scan_json_test.py
QUELLARO_SCAN SCHEMA."""

import base64
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import batch  # noqa: E402
from checks import Checks  # noqa: E402

check = Checks(echo=True)


def scan(*args, status=None):
    done = subprocess.run([SCAN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=240)
    if status is not None:
        check(done.returncode == status,
              f"{args}: status {done.returncode}, not {status}: {done.stderr!r}")
    return done


def csv_rows(path):
    """The CSV's rows as dicts of bytes: a name that is not UTF-8 stays
    bytes, which the JSON's path_bytes must give back."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    assert text.startswith("\ufeff")
    reader = csv.DictReader(io.StringIO(text[1:], newline=""))
    return [{k: v.encode("utf-8", "surrogateescape") for k, v in row.items()} for row in reader]


NUMBERS = {"LUFS": "integrated_lufs", "TP": "true_peak_dbtp", "LRA": "lra_lu",
           "Max momentary": "max_momentary_lufs", "Max short-term": "max_short_term_lufs",
           "Length": "length_seconds"}
# Text columns whose empty field is the JSON's null.
TEXTS = {"Error": "error", "Verdict": "verdict", "Reason": "reason", "Track": "track_label"}


def same_fields_as_csv(row, obj, numbers, texts, where):
    """Numbers as numbers and texts as texts, null where the CSV's cell is
    empty."""
    for column, key in numbers.items():
        text = row[column].decode()
        want = None if text == "" else float(text)
        check(obj[key] == want and type(obj[key]) is not str,
              f"{where}: {key} {obj[key]!r}, CSV {text!r}")
    for column, key in texts.items():
        text = row[column].decode("utf-8", "replace")
        check(obj[key] == (text or None), f"{where}: {key} {obj[key]!r}, CSV {text!r}")


def same_as_csv(row, obj, where):
    """Field for field: the CSV with verdicts and one JSON object."""
    path = row["File Path"]
    if "path_bytes" in obj:
        check(base64.b64decode(obj["path_bytes"]) == path, f"{where}: path_bytes")
        check(obj["file_path"] == path.decode("utf-8", "replace"), f"{where}: file_path")
    else:
        check(obj["file_path"].encode() == path, f"{where}: file_path")
    check(obj["file_name"] == row["File Name"].decode("utf-8", "replace"), f"{where}: file_name")
    same_fields_as_csv(row, obj, NUMBERS, TEXTS, where)
    check(obj["target"] == row["Target"].decode(), f"{where}: target")
    check(obj["dual_mono"] == (row["Dual mono"] == b"yes"), f"{where}: dual_mono")


# With --correct: the CSV's correction columns and their fields.
CORRECTION_NUMBERS = {"Gain": "gain_db", "Corrected integrated": "corrected_integrated_lufs",
                      "Corrected true peak": "corrected_true_peak_dbtp"}
CORRECTION_TEXTS = {"Corrected verdict": "corrected_verdict", "Correction": "correction"}
CORRECTION_KEYS = [*CORRECTION_NUMBERS.values(), *CORRECTION_TEXTS.values(), "copy"]


def same_correction_as_csv(row, obj, where):
    same_fields_as_csv(row, obj, CORRECTION_NUMBERS, CORRECTION_TEXTS, where)
    copy = row["Copy"]
    if "copy_bytes" in obj:
        check(base64.b64decode(obj["copy_bytes"]) == copy, f"{where}: copy_bytes")
        check(obj["copy"] == copy.decode("utf-8", "replace"), f"{where}: copy")
    else:
        check(obj["copy"] == (copy.decode() or None),
              f"{where}: copy {obj['copy']!r}, CSV {copy!r}")


def main():
    global SCAN
    SCAN, schema_path = sys.argv[1], sys.argv[2]
    try:
        import jsonschema
    except ImportError:
        batch.cannot_run("python3-jsonschema is missing")
    if not shutil.which("jq"):
        batch.cannot_run("jq is missing")
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    work = tempfile.mkdtemp(prefix="scan-json-")
    try:
        folder = os.path.join(work, "batch").encode()
        names = batch.make_batch(folder)
        out_csv = os.path.join(work, "out.csv")
        out_json = os.path.join(work, "out.jsonl")
        scan("--target", "default", "-o", out_csv, "--json", out_json, folder, status=1)
        with open(out_json, "rb") as f:
            raw = f.read()
        check(raw.endswith(b"\n") and b"\r" not in raw, "LF line ends")
        objects = [json.loads(line) for line in raw.decode("utf-8").splitlines()]
        rows = csv_rows(out_csv)
        check(len(objects) == len(rows) == len(names) + 1,
              f"{len(objects)} objects, {len(rows)} rows, one per track")
        for row, obj in zip(rows, objects):
            where = row["File Name"].decode("utf-8", "replace")
            for error in validator.iter_errors(obj):
                check(False, f"{where}: schema: {error.message}")
            same_as_csv(row, obj, where)

        by_name = {o["file_name"]: o for o in objects}
        facts = [
            # name, verdict, codec, rate, channels, layout
            (batch.LOUD, "Pass", "pcm_s16le", 48000, 2, "stereo"),
            (batch.QUIET, "Fail", "pcm_s16le", 48000, 2, "stereo"),
            (batch.SHORT, None, None, None, None, None),
            (batch.BROKEN, None, None, None, None, None),
            (batch.TWO + " · 1/2 mono".encode(), "Pass", "flac", 44100, 1, "mono"),
            (batch.TWO + " · 2/2 mono".encode(), "Pass", "flac", 44100, 1, "mono"),
            (batch.NOT_UTF8, "Fail", "pcm_s16le", 48000, 2, "stereo"),
        ]
        for name, verdict, codec, rate, channels, layout in facts:
            obj = by_name.get(name.decode("utf-8", "replace"))
            check(obj is not None, f"a record for {name!r}")
            if not obj:
                continue
            got = (obj["verdict"], obj["codec"], obj["sample_rate_hz"], obj["channels"],
                   obj["channel_layout"], obj["format"])
            check(got == (verdict, codec, rate, channels, layout, None), f"{name!r}: {got}")
            check(("path_bytes" in obj) == (name == batch.NOT_UTF8), f"{name!r}: path_bytes")

        # jq reads every line, and picks out what failed.
        jq = subprocess.run(["jq", "-r", 'select(.verdict == "Fail") | .file_name', out_json],
                            stdout=subprocess.PIPE, check=True, timeout=30)
        check(sorted(jq.stdout.decode().splitlines()) ==
              sorted(n.decode("utf-8", "replace") for n in (batch.NOT_UTF8, batch.QUIET)),
              f"jq's failing names: {jq.stdout!r}")

        # Without --correct no correction field; with it, every line carries
        # them, field for field as the CSV with verdicts of the same run.
        check(not any(k in o for o in objects for k in [*CORRECTION_KEYS, "copy_bytes"]),
              "correction fields without --correct")
        fixed = os.path.join(work, "fixed")
        fixed_csv = os.path.join(work, "fixed.csv")
        fixed_json = os.path.join(work, "fixed.jsonl")
        scan("--target", "default", "--correct", fixed, "-o", fixed_csv, "--json", fixed_json,
             folder, status=1)
        with open(fixed_json, "rb") as f:
            corrected = [json.loads(line) for line in f.read().decode("utf-8").splitlines()]
        rows = csv_rows(fixed_csv)
        check(len(corrected) == len(rows) == len(objects), f"{len(corrected)} objects corrected")
        for row, obj in zip(rows, corrected):
            where = "--correct: " + row["File Name"].decode("utf-8", "replace")
            for error in validator.iter_errors(obj):
                check(False, f"{where}: schema: {error.message}")
            same_as_csv(row, obj, where)
            same_correction_as_csv(row, obj, where)
        by_name = {o["file_name"]: o for o in corrected}
        for name, verdict, note, copied in [
                (batch.LOUD, None, "already passing", False),
                (batch.QUIET, "Pass", None, True),
                (batch.NOT_UTF8, "Pass", None, True),
                (batch.BROKEN, None, None, False)]:
            obj = by_name.get(name.decode("utf-8", "replace"), {})
            got = (obj.get("corrected_verdict"), obj.get("correction"),
                   obj.get("copy") is not None, type(obj.get("gain_db")) is float)
            check(got == (verdict, note, copied, copied), f"--correct: {name!r}: {got}")
            check(("copy_bytes" in obj) == (name == batch.NOT_UTF8),
                  f"--correct: {name!r} copy_bytes")
        jq = subprocess.run(["jq", "-r", 'select(.corrected_verdict == "Pass") | .copy',
                             fixed_json], stdout=subprocess.PIPE, check=True, timeout=30)
        check(sorted(jq.stdout.decode().splitlines()) ==
              sorted(os.path.join(fixed, n.decode("utf-8", "replace"))
                     for n in (batch.NOT_UTF8, batch.QUIET)),
              f"jq's corrected copies: {jq.stdout!r}")

        # "-": standard output holds the JSON alone; the CSV goes only where -o says.
        alone = scan("--json", "-", os.path.join(folder, batch.LOUD), status=0)
        lines = alone.stdout.decode().splitlines()
        check(len(lines) == 1 and json.loads(lines[0])["verdict"] == "Pass",
              f"--json - alone: {alone.stdout!r}")

        # From the results database, measured now and read back later: the
        # same values, the format included.
        db = os.path.join(work, "results.db")
        for run in range(2):
            again = os.path.join(work, f"db{run}.jsonl")
            scan("--db", db, "--json", again, folder, status=1)
            with open(again) as f:
                stored = [json.loads(line) for line in f]
            for obj, fresh in zip(stored, objects):
                for error in validator.iter_errors(obj):
                    check(False, f"database run {run}: schema: {error.message}")
                check(obj == fresh, f"database run {run}: {obj} differs from {fresh}")

        # Outputs that cannot be: each a usage error that writes nothing.
        loud = os.path.join(folder, batch.LOUD)
        with open(loud, "rb") as f:
            loud_bytes = f.read()
        for args in (["--json", "-", "-o", "-"],
                     ["--json", loud],
                     ["--json", out_csv, "-o", out_csv],
                     ["--json", ""]):
            scan(*args, loud, status=2)
        with open(loud, "rb") as f:
            check(f.read() == loud_bytes, "the input is left as it was")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
