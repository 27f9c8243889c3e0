#!/usr/bin/env bash
# Builds and runs every test. With no argument all jobs run; name jobs to run
# only those: x86_64 i386 asan tsan fuzz format.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs_wanted=("$@")
[ ${#jobs_wanted[@]} -eq 0 ] && jobs_wanted=(format x86_64 i386 asan tsan fuzz)
ncpu=$(nproc)
total_pass=0
total_fail=0

configure_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZOVA_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$ncpu"
}

run_ctest() {
  local dir=$1; shift
  local log="$dir.ctest.log" rc=0
  ctest --test-dir "$dir" -j "$ncpu" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log" || rc=1
  grep -q "tests passed" "$log" || rc=1
  local line
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    local failed all
    failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    all=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    total_pass=$((total_pass + all - failed))
    total_fail=$((total_fail + failed))
  fi
  return $rc
}

status=0
mkdir -p build
for job in "${jobs_wanted[@]}"; do
  echo "=== $job"
  case "$job" in
    format)
      files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || true)
      if [ -n "$files" ] && ! clang-format --dry-run --Werror $files; then status=1; fi ;;
    x86_64)
      configure_build build/x86_64 && run_ctest build/x86_64 || status=1 ;;
    i386)
      configure_build build/i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake && run_ctest build/i386 || status=1 ;;
    asan)
      configure_build build/asan -DZOVA_SANITIZE=address,undefined -DZOVA_BUILD_BENCH=OFF &&
        ASAN_OPTIONS=detect_leaks=1 run_ctest build/asan || status=1 ;;
    tsan)
      configure_build build/tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DZOVA_SANITIZE=thread -DZOVA_BUILD_BENCH=OFF &&
        run_ctest build/tsan -L concurrency || status=1 ;;
    fuzz)
      if [ -x fuzz/run.sh ]; then fuzz/run.sh build/fuzz || status=1; else echo "no fuzz job yet"; fi ;;
    *) echo "unknown job $job" >&2; exit 2 ;;
  esac
done
echo
echo "total: $total_pass passed, $total_fail failed"
exit $status
