#!/usr/bin/env bash
# Compiles each installed header alone, as the first and only include of a
# translation unit, as C99, C11, C17, C++11, C++14, C++17 and C++20 with every
# warning an error: an application may use any of them.
#   check_headers.sh CC CXX "EXTRA FLAGS" INCLUDE_DIR...
set -uo pipefail
cc=$1 cxx=$2 extra=$3
shift 3
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
headers=(zova/host_table.h zova/standin.h)
for header in "${headers[@]}"; do
  # Each unit uses a few names so that a header that only parses is not enough.
  cat >"$work/unit.c" <<UNIT
#include "$header"
static HostStream use_types(const UserFileProcs* procs, const ChannelInfo* info,
                            const StreamFunctionTable* table, const HostFunctionTable* host,
                            const PluginInfo* plugin) {
  return (HostStream)((procs != 0) + (info != 0) + (table != 0) + (host != 0) + (plugin != 0) +
                      (ZOVA_STREAM_ENDED & ZOVA_STREAM_FLOAT) + ZOVA_TAGS_BLOCK + ZOVA_ERROR_FILE_FORMAT);
}
int main(void) { return (int)use_types(0, 0, 0, 0, 0) == 48 ? 0 : 1; }
UNIT
  cp "$work/unit.c" "$work/unit.cpp"
  for std in c99 c11 c17; do
    if ! $cc $extra -std=$std -Wall -Wextra -Wpedantic -Werror -Wstrict-prototypes "${includes[@]}" \
        -c "$work/unit.c" -o "$work/unit.o" 2>"$work/log"; then
      echo "FAIL: $header as $std"; cat "$work/log"; failed=1
    else
      echo "ok: $header as $std"
    fi
  done
  for std in c++11 c++14 c++17 c++20; do
    if ! $cxx $extra -std=$std -Wall -Wextra -Wpedantic -Werror "${includes[@]}" \
        -c "$work/unit.cpp" -o "$work/unit.o" 2>"$work/log"; then
      echo "FAIL: $header as $std"; cat "$work/log"; failed=1
    else
      echo "ok: $header as $std"
    fi
  done
done
exit $failed
