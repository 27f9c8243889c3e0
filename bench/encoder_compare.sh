#!/usr/bin/env bash
# Sizes and speeds of our encoder beside ffmpeg's ALAC encoder and flac, on
# the files bench/make_encoder_bench_files.sh makes. Ours is timed on frames
# from memory (the benchmark's own clock, WAV reading excluded); the others
# as whole runs from WAV to file. Each run of a file times every encoder once,
# in turn, all pinned to one CPU; the median and range of RUNS runs are
# printed, sizes in kB per second of audio.
#   bench/encoder_compare.sh BENCH_BINARY CPU RUNS "EFFORTS" FILE.wav...
set -euo pipefail
bench=$1 cpu=$2 runs=$3 efforts=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seconds_of() {  # command...: wall seconds of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

for wav in "$@"; do
  name=$(basename "$wav" .wav)
  duration=$(soxi -D "$wav")
  declare -A times=()
  declare -A sizes=()
  for ((r = 0; r < runs; r++)); do
    for e in $efforts; do
      line=$(taskset -c "$cpu" "$bench" "$e" "$wav" | tail -1)
      times[ours_e$e]+="$(echo "$line" | awk '{print $5}') "
      sizes[ours_e$e]=$(echo "$line" | awk '{print $4}')
    done
    times[ffmpeg_default]+="$(seconds_of taskset -c "$cpu" ffmpeg -v error -y -i "$wav" -c:a alac "$tmp/d.m4a") "
    times[ffmpeg_best]+="$(seconds_of taskset -c "$cpu" ffmpeg -v error -y -i "$wav" -c:a alac \
      -compression_level 2 -max_prediction_order 30 "$tmp/b.m4a") "
    times[flac_5]+="$(seconds_of taskset -c "$cpu" flac -f -s -5 -o "$tmp/5.flac" "$wav") "
    times[flac_8]+="$(seconds_of taskset -c "$cpu" flac -f -s -8 -o "$tmp/8.flac" "$wav") "
  done
  for f in d b 5 8; do
    case $f in d) k=ffmpeg_default; file=$tmp/d.m4a ;; b) k=ffmpeg_best; file=$tmp/b.m4a ;;
      5) k=flac_5; file=$tmp/5.flac ;; 8) k=flac_8; file=$tmp/8.flac ;; esac
    sizes[$k]=$(echo "scale=2; $(stat -c %s "$file") / 1000 / $duration" | bc)
  done
  for k in $(printf '%s\n' "${!times[@]}" | sort); do
    python3 -c 'import sys, statistics as s
v = sorted(float(x) for x in sys.argv[3].split())
print(f"{sys.argv[1]:16} {sys.argv[2]:24} kB/s {float(sys.argv[4]):8.2f}  median_s {s.median(v):7.3f}  range {v[0]:.3f}-{v[-1]:.3f}")' \
      "$name" "$k" "${times[$k]}" "${sizes[$k]}"
  done
  unset times sizes
done
