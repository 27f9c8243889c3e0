#!/usr/bin/env bash
# Builds the add-on, the host stand-in and the tool, then decodes the sample
# file the repository ships: samples/sample.m4a -> build/release/sample.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
# With http:// downloads, or not at all: the tool never quietly lacks them.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOVA_BUILD_TESTS=OFF \
  -DZOVA_BUILD_BENCH=OFF -DZOVA_WITH_CURL=ON >/dev/null
cmake --build build/release -j "$(nproc)"
build/release/tool/zova-alac info samples/sample.m4a
build/release/tool/zova-alac decode --force -o build/release/sample.wav samples/sample.m4a
ls -l build/release/sample.wav
