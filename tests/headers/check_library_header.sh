#!/usr/bin/env bash
# Compiles one of the installed library headers alone, as the first and only
# include of a translation unit that uses a few of its names (UNIT, a C
# file), as C99, C11, C17, C++11, C++14, C++17 and C++20 with every warning
# an error.
#   check_library_header.sh CC CXX "EXTRA FLAGS" INCLUDE_DIR HEADER UNIT
set -uo pipefail
cc=$1 cxx=$2 extra=$3 include=$4 header=$5 unit=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ echo "#include \"$header\""; cat "$unit"; } >"$work/unit.c"
cp "$work/unit.c" "$work/unit.cpp"
failed=0
for std in c99 c11 c17; do
  if ! $cc $extra -std=$std -Wall -Wextra -Wpedantic -Werror -Wstrict-prototypes -I "$include" \
      -c "$work/unit.c" -o "$work/unit.o" 2>"$work/log"; then
    echo "FAIL: $header as $std"; cat "$work/log"; failed=1
  else
    echo "ok: $header as $std"
  fi
done
for std in c++11 c++14 c++17 c++20; do
  if ! $cxx $extra -std=$std -Wall -Wextra -Wpedantic -Werror -I "$include" \
      -c "$work/unit.cpp" -o "$work/unit.o" 2>"$work/log"; then
    echo "FAIL: $header as $std"; cat "$work/log"; failed=1
  else
    echo "ok: $header as $std"
  fi
done
exit $failed
