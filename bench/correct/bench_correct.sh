#!/bin/sh
# The same 20 files corrected to EBU R 128 (-23 LUFS, true peak -1 dBTP) two
# ways, side by side in one run at the same job count:
#   - quellaro-scan --correct: measure, plan, write, measure the copy again,
#     keep it only when it passes;
#   - the two-pass loudnorm script a user would write instead: one pass that
#     measures with loudnorm, one that writes with loudnorm in linear mode
#     (its measured values handed back), nothing verified.
# Then every track of both sets of copies measured by ffmpeg's meter: how far
# from -23 LUFS each lands, and whether its true peak stays at -1 dBTP.
#
# Goal: quellaro-scan's wall time at most the script's, verification
# included, and every copy within 0.1 LU of the target (0.2 for lossy).
#
#     bench/correct/bench_correct.sh build/quellaro-scan [JOBS]
set -eu
scan=$(realpath "$1")
jobs=${2:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/quellaro" "$work/loudnorm"
cd "$work"

tone() { # amplitude rate seconds
    echo "aevalsrc=exprs=$1*sin(2*PI*997*t)+$1*0.3*sin(2*PI*150*t)|$1*sin(2*PI*1003*t):s=$2:d=$3"
}
make() { ffmpeg -nostdin -v error -y "$@"; }

# 20 files of 60 s: four each of FLAC, 24-bit WAV, MP3, AAC in MP4 and a
# Matroska video with two audio tracks; half too quiet, half too loud.
n=0
for amp in 0.02 0.05 0.3 0.5; do
    n=$((n + 1))
    make -f lavfi -i "$(tone $amp 48000 60)" -c:a flac -sample_fmt s32 "in/f$n.flac"
    make -f lavfi -i "$(tone $amp 48000 60)" -c:a pcm_s24le "in/w$n.wav"
    make -f lavfi -i "$(tone $amp 44100 60)" -c:a libmp3lame -b:a 192k "in/m$n.mp3"
    make -f lavfi -i "$(tone $amp 48000 60)" -c:a aac -b:a 160k "in/a$n.mp4"
    make -f lavfi -i testsrc=s=320x240:r=25:d=60 -f lavfi -i "$(tone $amp 48000 60)" \
        -f lavfi -i "$(tone $amp 48000 60)" -map 0 -map 1 -map 2 -c:v mpeg4 \
        -c:a:0 flac -c:a:1 aac "in/v$n.mkv"
done
ls in | wc -l | sed 's/$/ files/'

# The user's script: one file, two passes, loudnorm in linear mode.
cat > loudnorm.sh <<'EOF'
#!/bin/sh
f=$1
out=loudnorm/$(basename "$f")
json=$(ffmpeg -nostdin -hide_banner -i "$f" -af loudnorm=I=-23:TP=-1:LRA=20:print_format=json \
    -f null - 2>&1 | sed -n '/^{/,/^}/p')
val() { echo "$json" | sed -n "s/.*\"$1\" : \"\\(.*\\)\".*/\\1/p"; }
codec=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$f")
case $codec in opus) codec=libopus ;; mp3) codec=libmp3lame ;; esac
ffmpeg -nostdin -v error -y -i "$f" -map 0 -c copy -c:a "$codec" -af \
    "loudnorm=I=-23:TP=-1:LRA=20:measured_I=$(val input_i):measured_TP=$(val input_tp):measured_LRA=$(val input_lra):measured_thresh=$(val input_thresh):offset=$(val target_offset):linear=true" \
    "$out"
EOF
chmod +x loudnorm.sh

t0=$(date +%s.%N)
"$scan" --target ebu-r128 --jobs "$jobs" --correct quellaro -o quellaro.csv in 2>quellaro.log || true
t1=$(date +%s.%N)
ls in/* | xargs -P "$jobs" -n 1 ./loudnorm.sh
t2=$(date +%s.%N)

# Every track of every copy, by ffmpeg's meter alone.
report() { # folder
    for f in "$1"/*; do
        count=$(ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 "$f" | wc -l)
        k=0
        while [ "$k" -lt "$count" ]; do
            ffmpeg -nostdin -hide_banner -nostats -i "$f" -map 0:a:$k -af ebur128=peak=true \
                -f null - 2>&1 | awk -v name="$(basename "$f"):$k" '
                /Summary:/ { s = 1 } s && /I:/ && !i { i = $2 } s && /Peak:/ { p = $2 }
                END { printf "%s %s %s\n", name, i, p }'
            k=$((k + 1))
        done
    done
}
summary() { # folder label seconds
    report "$1" | awk -v label="$2" -v t="$3" '
        { d = $2 + 23; if (d < 0) d = -d; if (d > worst) worst = d; if (d <= 0.1001) near++;
          if ($3 > -1.0) over++; n++ }
        END { printf "%-14s %6.1f s  %2d tracks  within 0.1 LU: %2d  worst %.1f LU  peak over -1: %d\n",
              label, t, n, near, worst, over }'
}
summary quellaro quellaro-scan "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
summary loudnorm loudnorm-2pass "$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')"
tail -1 quellaro.log
