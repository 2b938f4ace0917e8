"""A batch of real audio for the report's and the JSON's tests, made with
the real ffmpeg: a file that passes the default target, one too quiet, one
too short to measure, one that is no audio at all, a file of two audio
tracks, and one whose name is not UTF-8. Shared by the tests beside it."""

import os
import shutil
import subprocess
import sys

SKIP = 77


def cannot_run(why):
    """A test that cannot run: skipped, or under CI=true a failure."""
    if os.environ.get("CI") == "true":
        print(f"FAILED: this test cannot run here, and CI=true allows no skip: {why}",
              file=sys.stderr)
        sys.exit(1)
    print(f"Skipped: {why}", file=sys.stderr)
    sys.exit(SKIP)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


# The file names, as bytes, and what the default target says of each.
LOUD = b"loud pass.wav"
QUIET = b"quiet fail.wav"
SHORT = b"short.wav"
BROKEN = b"broken.wav"
TWO = b"two tracks.mkv"
NOT_UTF8 = b"caf\xe9 \xff.wav"


def make_batch(folder):
    """Writes the batch into folder (bytes); returns the file names."""
    if not shutil.which("ffmpeg"):
        cannot_run("ffmpeg is missing")
    os.makedirs(folder, exist_ok=True)
    at = lambda name: os.path.join(folder, name)
    # A 1 kHz sine of amplitude 1/8 on two channels reads about -21 LUFS.
    ffmpeg("-f", "lavfi", "-i", "sine=f=1000:d=6", "-ac", "2", "-ar", "48000",
           at(LOUD).decode())
    ffmpeg("-f", "lavfi", "-i", "sine=f=1000:d=6", "-ac", "2", "-ar", "48000",
           "-af", "volume=-20dB", at(QUIET).decode())
    ffmpeg("-f", "lavfi", "-i", "sine=f=1000:d=0.2", at(SHORT).decode())
    with open(at(BROKEN), "wb") as f:
        f.write(b"RIFF this is no audio at all" * 20)
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:d=5", "-f", "lavfi", "-i",
           "sine=f=880:d=5", "-map", "0", "-map", "1", "-c:a", "flac", at(TWO).decode())
    shutil.copyfile(at(QUIET), at(NOT_UTF8))
    return [LOUD, QUIET, SHORT, BROKEN, TWO, NOT_UTF8]
