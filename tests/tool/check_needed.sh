#!/bin/sh
# The tool and the stand-in load libcurl only when a URL needs it, and the
# tool loads libsndfile only for the outputs it encodes: linked in, those
# libraries would take start-up time and MiB of every decode that never
# downloads or writes FLAC, AIFF or W64.
set -eu
fail=0
for binary in "$@"; do
  for library in libcurl libsndfile; do
    if readelf -d "$binary" | grep NEEDED | grep -q "$library"; then
      echo "$binary links $library:"; readelf -d "$binary" | grep NEEDED; fail=1
    fi
  done
done
[ $fail -eq 0 ] && echo "no libcurl or libsndfile link"
exit $fail
