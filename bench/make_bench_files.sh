#!/usr/bin/env bash
# Makes the whole-file benchmark inputs reproducibly: music-like ALAC files of
# 1, 10 and 60 minutes, 16-bit stereo 44.1 kHz and 24-bit stereo 96 kHz.
# Pink noise with a slow amplitude modulation and two tones, fixed seed; encoded
# by ffmpeg's ALAC encoder at its defaults. Not committed: they are large.
#   bench/make_bench_files.sh [OUTDIR]      (default bench/data)
set -euo pipefail
out=${1:-"$(dirname "$0")/data"}
mkdir -p "$out"
make_one() {  # name minutes rate bits
  local name=$1 minutes=$2 rate=$3 bits=$4
  local target="$out/$name.m4a"
  [ -s "$target" ] && return 0
  local seconds=$((minutes * 60))
  local wav="$out/$name.wav"
  sox -R -n -r "$rate" -b "$bits" -c 2 "$wav" \
    synth "$seconds" pinknoise synth "$seconds" sine mix 220 tremolo 0.25 60 gain -6
  local fmt=s16p
  [ "$bits" = 24 ] && fmt=s32p
  ffmpeg -v error -y -i "$wav" -c:a alac -sample_fmt "$fmt" "$target"
  rm -f "$wav"
}
make_one s16_44k_1min 1 44100 16
make_one s16_44k_10min 10 44100 16
make_one s16_44k_60min 60 44100 16
make_one s24_96k_1min 1 96000 24
make_one s24_96k_10min 10 96000 24
ls -l "$out"
