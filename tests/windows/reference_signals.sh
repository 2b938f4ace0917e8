#!/usr/bin/env bash
# Test fixture, run on the build machine before the real-ffmpeg tests under
# Wine: generates the reference signals with the build machine's ffmpeg and
# measures each with it, with the argument vector Quellaro uses, so the Wine
# test can hold the Windows ffmpeg's results against these in the same run.
# It also puts the Windows ffmpeg.exe into a folder for PATH.
#
#   reference_signals.sh HOST_FFMPEG WINDOWS_FFMPEG_EXE TEST_PROGRAM_DIR
#
# Writes, in TEST_PROGRAM_DIR:
#   signals/<name>              the inputs
#   linux/<name>.txt            the build machine's ffmpeg's standard error
#   linux/<name>.status         its exit status
#   path bin ü 日本/ffmpeg.exe   a copy of WINDOWS_FFMPEG_EXE, when it exists
set -euo pipefail
host_ffmpeg="$1"
windows_ffmpeg="$2"
out="$3"

bin="$out/path bin ü 日本"
mkdir -p "$bin"
if [ -f "$windows_ffmpeg" ]; then
    cp -u --preserve=timestamps "$windows_ffmpeg" "$bin/ffmpeg.exe"
else
    rm -f "$bin/ffmpeg.exe"
    echo "No Windows ffmpeg.exe at $windows_ffmpeg: the real-ffmpeg tests under Wine skip." \
         "scripts/test fetches it with npm." >&2
fi

rm -rf "$out/signals" "$out/linux"
mkdir -p "$out/signals" "$out/linux"

# gen NAME SECONDS EXPRESSION [ENCODER OPTIONS...]: a stereo 48 kHz signal with
# the same expression on both channels.
gen() {
    local name="$1" seconds="$2" expr="$3"
    shift 3
    "$host_ffmpeg" -nostdin -v error -y -f lavfi \
        -i "aevalsrc=exprs=${expr}|${expr}:s=48000:d=${seconds}" "$@" "$out/signals/$name"
}

# -23 dBFS peak amplitude: -23.0 LUFS, true peak -23.0 dBFS, no range.
gen "sine -23 dBFS.wav" 20 "0.0707*sin(2*PI*1000*t)" -c:a pcm_s16le
# 5 s at -20 dBFS, 5 s at -50 (under the relative gate), 5 s at -80 (under
# the absolute gate), twice.
gen "gated.wav" 30 "if(lt(mod(t\,15)\,5)\,0.1\,if(lt(mod(t\,15)\,10)\,0.00316\,0.0001))*sin(2*PI*1000*t)" \
    -c:a pcm_s16le
# Steps of 5 dB from -35 to -15 dBFS, 5 s each, twice: a wide loudness range.
gen "lra steps.wav" 50 "pow(10\,(-35+5*mod(floor(t/5)\,5))/20)*sin(2*PI*440*t)" -c:a pcm_s16le
# A quarter of the sample rate at 45 degrees: every sample sits at 0.707 of
# the wave's peak, so the samples stay under full scale (-1.4 dBFS) while
# the wave between them goes over it (+1.6 dBFS, which the meter's
# oversampling reads as +2.2); float samples keep that.
gen "inter-sample peak.wav" 5 "1.2*sin(2*PI*12000*t+PI/4)" -c:a pcm_f32le
# Digital silence: the gate floor, and a true peak of -inf.
gen "silence.wav" 5 "0" -c:a pcm_s16le
# Around the meter's first 400 ms gating block: too short under it, with
# values over it.
for seconds in 0.1 0.3 0.39 0.41 0.5; do
    gen "short ${seconds} s.wav" "$seconds" "0.0707*sin(2*PI*1000*t)" -c:a pcm_s16le
done
# Non-Latin names with blanks, in compressed formats.
gen "Ωμέγα 日本語 テスト.flac" 10 "0.125*sin(2*PI*1000*t)" -c:a flac
gen "🎵 song 😀.mp3" 8 "0.2*sin(2*PI*500*t)" -c:a libmp3lame -b:a 192k
# Broken files: text under an audio name, and a WAV cut inside its header.
printf 'This is plain text, not audio.\r\n' > "$out/signals/broken.wav"
head -c 30 "$out/signals/silence.wav" > "$out/signals/cut header.wav"

for input in "$out/signals"/*; do
    name="$(basename "$input")"
    status=0
    "$host_ffmpeg" -nostdin -i "$input" -vn -threads 1 -af ebur128=peak=true -f null - \
        >/dev/null 2>"$out/linux/$name.txt" || status=$?
    echo "$status" > "$out/linux/$name.status"
done
