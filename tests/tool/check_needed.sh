#!/bin/sh
# The tool and the stand-in load libcurl only when a URL needs it, and the
# tool loads libsndfile only for the outputs it encodes: linked in, those
# libraries would take start-up time and MiB of every decode that never
# downloads or writes FLAC, AIFF or W64. Neither looks for libraries in the
# folder it is started from.
set -eu
fail=0
for binary in "$@"; do
  for library in libcurl libsndfile; do
    if readelf -d "$binary" | grep NEEDED | grep -q "$library"; then
      echo "$binary links $library:"; readelf -d "$binary" | grep NEEDED; fail=1
    fi
  done
  # An empty entry in the search path is the current folder: libraries
  # would be loaded from wherever the tool is started.
  if readelf -d "$binary" | grep -E 'R(UN)?PATH' | grep -qE '\[:|::|:\]'; then
    echo "$binary searches the current folder for libraries:"
    readelf -d "$binary" | grep -E 'R(UN)?PATH'; fail=1
  fi
done
[ $fail -eq 0 ] && echo "no libcurl or libsndfile link, no empty search path entry"
exit $fail
