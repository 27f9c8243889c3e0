#!/usr/bin/env bash
# Compiles the encoder's installed header alone, as the first and only include
# of a translation unit, as C99, C11, C17, C++11, C++14, C++17 and C++20 with
# every warning an error.
#   check_encoder_header.sh CC CXX "EXTRA FLAGS" INCLUDE_DIR
set -uo pipefail
cc=$1 cxx=$2 extra=$3 include=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/unit.c" <<'UNIT'
#include "zova/alac_encoder.h"
static int use_names(const ZovaAlacEncoderSettings* s, ZovaAlacEncoder** e, ZovaAlacFrameStats* st) {
  return zova_alac_encoder_create(s, e) + (int)st->element[0].channel[1].order +
         ZOVA_ALAC_ENC_INPUT_FORMAT + (int)ZOVA_ALAC_ENC_CONFIG_MAX_BYTES;
}
int main(void) { return use_names(0, 0, 0) == 0 ? 0 : 1; }
UNIT
cp "$work/unit.c" "$work/unit.cpp"
failed=0
for std in c99 c11 c17; do
  if ! $cc $extra -std=$std -Wall -Wextra -Wpedantic -Werror -Wstrict-prototypes -I "$include" \
      -c "$work/unit.c" -o "$work/unit.o" 2>"$work/log"; then
    echo "FAIL: zova/alac_encoder.h as $std"; cat "$work/log"; failed=1
  else
    echo "ok: zova/alac_encoder.h as $std"
  fi
done
for std in c++11 c++14 c++17 c++20; do
  if ! $cxx $extra -std=$std -Wall -Wextra -Wpedantic -Werror -I "$include" \
      -c "$work/unit.cpp" -o "$work/unit.o" 2>"$work/log"; then
    echo "FAIL: zova/alac_encoder.h as $std"; cat "$work/log"; failed=1
  else
    echo "ok: zova/alac_encoder.h as $std"
  fi
done
exit $failed
