#!/bin/sh
# The add-on's dynamic surface: exactly four defined exports, the two host
# imports left undefined, and no link to any host library (the host is already
# in the process when the add-on loads).
set -eu
lib="$1"
fail=0
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort | tr '\n' ' ')
want="ZOVA_ALAC_StreamCreateFile ZOVA_ALAC_StreamCreateFileUser ZOVA_ALAC_StreamCreateURL ZOVAplugin "
if [ "$defined" != "$want" ]; then
  echo "defined exports: '$defined'"; echo "expected:        '$want'"; fail=1
fi
for sym in ZOVA_GetVersion ZOVA_GetConfigPtr; do
  if ! nm -D --undefined-only "$lib" | grep -qw "$sym"; then echo "$sym is not an undefined import"; fail=1; fi
done
if readelf -d "$lib" | grep NEEDED | grep -qi zova; then
  echo "links a host library:"; readelf -d "$lib" | grep NEEDED; fail=1
fi
[ $fail -eq 0 ] && echo "exports ok"
exit $fail
