#!/usr/bin/env bash
# Makes the whole-file benchmark inputs reproducibly: music-like ALAC files of
# 1, 10 and 60 minutes. Every channel carries its own signal, so that the
# encoder's stereo de-correlation and the decoder's are really exercised:
# channel c is the same pink noise with two tones and a slow tremolo, delayed
# by 3 x c ms, plus a quieter independent part (the same generator read from
# a point 97 s further on). Fixed seed; encoded by ffmpeg's ALAC encoder at
# its defaults. Not committed: they are large.
#   bench/make_bench_files.sh [OUTDIR]      (default bench/data)
#
#   s16_44k_{1,10,60}min   16-bit stereo 44.1 kHz
#   s24_96k_{1,10,60}min   24-bit stereo 96 kHz
#   s16_44k_mono_{1,10}min 16-bit mono 44.1 kHz
#   s16_48k_6ch_{1,10}min  16-bit 5.1 48 kHz
#   s24_48k_8ch_{1,10}min  24-bit 7.1 48 kHz
set -euo pipefail
out=${1:-"$(dirname "$0")/data"}
mkdir -p "$out"
tmp=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The shared source: mono, `seconds` + 100 s long at the given rate, 32-bit
# float so that the later mixing does not clip or round twice.
make_source() {  # seconds rate
  local seconds=$(($1 + 100)) rate=$2
  local source="$tmp/source_${rate}_$seconds.wav"
  if [ ! -s "$source" ]; then
    sox -R -n -r "$rate" -e floating-point -b 32 -c 1 "$source" \
      synth "$seconds" pinknoise synth "$seconds" sine mix 220 tremolo 0.25 60 gain -5
  fi
  echo "$source"
}

make_one() {  # name minutes rate bits channels
  local name=$1 minutes=$2 rate=$3 bits=$4 channels=$5
  local target="$out/$name.m4a"
  [ -s "$target" ] && return 0
  local seconds=$((minutes * 60))
  local source
  source=$(make_source "$seconds" "$rate")
  local inputs=() c
  for ((c = 0; c < channels; c++)); do
    local own="$tmp/$name.$c.wav"
    # The delayed main signal, plus an independent one taken 97 s later in the source
    # (the trims keep every channel exactly `seconds` long).
    sox -R "$source" "$tmp/main.wav" trim 0 "$seconds" delay "0.00$((3 * c))" trim 0 "$seconds"
    sox -R "$source" "$tmp/side.wav" trim "$((97 - 13 * c))" "$seconds"
    sox -R -m -v 0.8 "$tmp/main.wav" -v 0.35 "$tmp/side.wav" "$own"
    inputs+=("$own")
  done
  local wav="$tmp/$name.wav"
  if [ "$channels" = 1 ]; then
    sox -R "${inputs[0]}" -b "$bits" -e signed-integer "$wav"
  else
    sox -R -M "${inputs[@]}" -b "$bits" -e signed-integer "$wav"
  fi
  rm -f "${inputs[@]}" "$tmp/main.wav" "$tmp/side.wav"
  local fmt=s16p layout=()
  [ "$bits" = 24 ] && fmt=s32p
  [ "$channels" = 6 ] && layout=(-channel_layout 5.1)
  [ "$channels" = 8 ] && layout=(-channel_layout "7.1(wide)")
  ffmpeg -v error -y -i "$wav" "${layout[@]}" -c:a alac -sample_fmt "$fmt" "$target.part.m4a"
  mv "$target.part.m4a" "$target"
  rm -f "$wav"
}

for minutes in 1 10 60; do
  make_one "s16_44k_${minutes}min" "$minutes" 44100 16 2
  make_one "s24_96k_${minutes}min" "$minutes" 96000 24 2
done
for minutes in 1 10; do
  make_one "s16_44k_mono_${minutes}min" "$minutes" 44100 16 1
  make_one "s16_48k_6ch_${minutes}min" "$minutes" 48000 16 6
  make_one "s24_48k_8ch_${minutes}min" "$minutes" 48000 24 8
done
ls -l "$out"
