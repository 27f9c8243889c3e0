#!/usr/bin/env bash
# encode end to end against ffmpeg: WAV -> M4A and FLAC -> M4A on one thread
# (ffmpeg -threads 1), ours with -t 8, and -j over 32 files. Medians of RUNS
# alternating runs of whole processes, with the peak resident memory.
#   bench/encode_m4a.sh TOOL FOLDER_OF_WAVS [RUNS]
# The WAV files come from bench/make_encoder_bench_files.sh.
set -euo pipefail
tool=${1:?usage: encode_m4a.sh TOOL FOLDER [RUNS]}
folder=${2:?usage: encode_m4a.sh TOOL FOLDER [RUNS]}
runs=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME COMMAND...: one timed run, "seconds peak_kib" appended to NAME's
# list; a run that fails counts as 0 (ffmpeg does not encode 8 channels).
run() {
  local name=$1; shift
  if /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1; then
    cat "$work/time" >> "$work/$name"
  else
    echo "0 0" >> "$work/$name"
  fi
}
median() {  # column of NAME's list
  sort -n -k"$2" "$work/$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

printf '%-16s %8s %8s %8s %8s %8s | %7s %7s %7s | %6s %6s\n' file wav_ours wav_ff flac_ours \
  flac_ff ours_t8 wav_x flac_x t8_x mib mib_ff
for wav in "$folder"/*.wav; do
  name=$(basename "$wav" .wav)
  flac -s -f -5 -o "$work/$name.flac" "$wav" 2>/dev/null
  rm -f "$work"/{wo,wf,fo,ff,t8}
  for ((i = 0; i < runs; i++)); do
    run wo "$tool" encode -q -f -t 1 -o "$work/o.m4a" "$wav"
    run wf ffmpeg -v error -y -threads 1 -i "$wav" -c:a alac "$work/f.m4a"
    run fo "$tool" encode -q -f -t 1 -o "$work/o.m4a" "$work/$name.flac"
    run ff ffmpeg -v error -y -threads 1 -i "$work/$name.flac" -c:a alac "$work/f.m4a"
    run t8 "$tool" encode -q -f -t 8 -o "$work/o.m4a" "$wav"
  done
  wo=$(median wo 1) wf=$(median wf 1) fo=$(median fo 1) ff=$(median ff 1) t8=$(median t8 1)
  printf '%-16s %8s %8s %8s %8s %8s | %7.2f %7.2f %7.2f | %6.1f %6.1f\n' "$name" "$wo" "$wf" \
    "$fo" "$ff" "$t8" "$(echo "$wf / $wo" | bc -l)" "$(echo "$ff / $fo" | bc -l)" \
    "$(echo "$wo / $t8" | bc -l)" "$(echo "$(median t8 2) / 1024" | bc -l)" \
    "$(echo "$(median wf 2) / 1024" | bc -l)"
  rm -f "$work/$name.flac"
done

# 32 inputs at once: copies of the 16-bit stereo file, -j 8 against eight
# ffmpeg processes at a time.
mkdir -p "$work/many" "$work/out"
for ((i = 0; i < 32; i++)); do cp "$folder/s16_44k.wav" "$work/many/$i.wav"; done
rm -f "$work"/{jo,jf}
for ((i = 0; i < runs; i++)); do
  run jo "$tool" encode -q -f -j 8 -o "$work/out/" "$work"/many/*.wav
  run jf sh -c "ls '$work'/many/*.wav | xargs -P 8 -I{} ffmpeg -v error -y -threads 1 -i {} \
    -c:a alac {}.m4a"
done
echo "32 files, -j 8: ours $(median jo 1) s ($(median jo 2) KiB peak), ffmpeg x8 $(median jf 1) s"
