#!/bin/sh
# The tool and the stand-in load libcurl only when a URL needs it: linked in,
# its libraries would take several MiB of every decode that never downloads.
set -eu
fail=0
for binary in "$@"; do
  if readelf -d "$binary" | grep NEEDED | grep -q libcurl; then
    echo "$binary links libcurl:"; readelf -d "$binary" | grep NEEDED; fail=1
  fi
done
[ $fail -eq 0 ] && echo "no libcurl link"
exit $fail
