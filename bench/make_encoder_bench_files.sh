#!/usr/bin/env bash
# Makes the encoder's size and speed inputs as WAV files (sox), MINUTES long
# (default 1): music-like stereo 16/44.1 and 24/96 made as make_bench_files.sh
# makes them (a delayed shared signal plus an independent part per channel),
# 5.1 16-bit and 7.1 24-bit the same way, a mono speech-like signal, white
# noise, silence with short bursts and a dithered quiet tone.
#   bench/make_encoder_bench_files.sh [OUTDIR] [MINUTES]
set -euo pipefail
out=${1:-"$(dirname "$0")/data/encoder"}
minutes=${2:-1}
seconds=$((minutes * 60))
mkdir -p "$out"
tmp=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

music() {  # name rate bits channels
  local name=$1 rate=$2 bits=$3 channels=$4 c inputs=()
  [ -s "$out/$name.wav" ] && return 0
  local source="$tmp/source_$rate.wav"
  [ -s "$source" ] || sox -R -n -r "$rate" -e floating-point -b 32 -c 1 "$source" \
    synth $((seconds + 100)) pinknoise synth $((seconds + 100)) sine mix 220 tremolo 0.25 60 gain -5
  for ((c = 0; c < channels; c++)); do
    sox -R "$source" "$tmp/main.wav" trim 0 "$seconds" delay "0.00$((3 * c))" trim 0 "$seconds"
    sox -R "$source" "$tmp/side.wav" trim "$((97 - 13 * c))" "$seconds"
    sox -R -m -v 0.8 "$tmp/main.wav" -v 0.35 "$tmp/side.wav" "$tmp/$c.wav"
    inputs+=("$tmp/$c.wav")
  done
  if [ "$channels" = 1 ]; then
    sox -R "${inputs[0]}" -b "$bits" -e signed-integer "$out/$name.wav"
  else
    sox -R -M "${inputs[@]}" -b "$bits" -e signed-integer "$out/$name.wav"
  fi
  rm -f "${inputs[@]}"
}

music s16_44k 44100 16 2
music s24_96k 96000 24 2
music s16_48k_6ch 48000 16 6
music s24_48k_8ch 48000 24 8
[ -s "$out/speech_mono.wav" ] || sox -R -n -r 44100 -b 16 -c 1 "$out/speech_mono.wav" \
  synth "$seconds" brownnoise synth "$seconds" sine amod 4 100 lowpass 3500 highpass 100 \
  tremolo 0.7 90 gain -12
[ -s "$out/noise.wav" ] || sox -R -n -r 44100 -b 16 -c 2 "$out/noise.wav" synth "$seconds" whitenoise gain -1
[ -s "$out/bursts.wav" ] || sox -R -n -r 44100 -b 16 -c 2 "$out/bursts.wav" \
  synth 0.1 pinknoise pad 0 1.9 repeat $((seconds / 2 - 1))
[ -s "$out/tone.wav" ] || sox -R -n -r 44100 -b 16 -c 2 "$out/tone.wav" synth "$seconds" sine 1000 \
  gain -40 dither
ls -l "$out"
