#!/usr/bin/env bash
# Builds and runs the tests. With no argument the CI jobs run; name jobs to run
# only those: format x86_64 i386 asan tsan fuzz, and memcheck (a local job, not
# in the default list: valgrind over the x86_64 tests and the tool).
#
# Each job builds only what it runs, and GoogleTest is built once per
# architecture (build/googletest-ARCH) and shared by that architecture's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs_wanted=("$@")
[ ${#jobs_wanted[@]} -eq 0 ] && jobs_wanted=(format x86_64 i386 asan tsan fuzz)
ncpu=$(nproc)
sanitizer_opt="-O1 -g -DNDEBUG"
total_pass=0
total_fail=0
timings=()

# gtest_prefix ARCH [cmake args...]: builds and installs GoogleTest for ARCH
# (once; later calls find it up to date) and prints where it is installed.
gtest_prefix() {
  local arch=$1; shift
  local dir=build/googletest-$arch
  {
    cmake -S /usr/src/googletest -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
      -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$PWD/$dir/install" "$@" &&
      cmake --build "$dir" -j "$ncpu" && cmake --install "$dir"
  } >"$dir.log" 2>&1 || { cat "$dir.log" >&2; return 1; }
  echo "$PWD/$dir/install"
}

# configure_build DIR "TARGETS" [cmake args...]: TARGETS empty builds everything.
configure_build() {
  local dir=$1 targets=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DZOVA_WERROR=ON -DZOVA_TEST_CODE_OPTIMIZE=-O0 "$@" \
    >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  # shellcheck disable=SC2086  # TARGETS is a list
  cmake --build "$dir" -j "$ncpu" ${targets:+--target $targets}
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

# valgrind memcheck over every x86_64 test program (each in one process, so
# that the tool the tool tests start runs under it too) and over the tool
# decoding every fixture. i386 binaries cannot run under memcheck here.
run_memcheck() {
  local dir=$1 rc=0 out program fixture n=0
  out="$PWD/$dir/memcheck"
  rm -rf "$out" && mkdir -p "$out"
  # --fair-sched: valgrind runs one thread at a time, and by default a thread
  # that computes keeps running until it makes a system call, so the tool's
  # progress thread would only ever draw between inputs.
  local vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
            --track-origins=yes --fair-sched=yes --trace-children=yes
            --trace-children-skip='/usr/*,/bin/*')
  for program in $(find "$dir/tests" -maxdepth 1 -name 'test_*' -type f -executable | sort); do
    if "${vg[@]}" --log-file="$out/$(basename "$program").%p.log" "$program" --gtest_brief=1 \
        >"$out/$(basename "$program").out" 2>&1; then
      echo "memcheck $(basename "$program"): passed"
    else
      echo "memcheck $(basename "$program"): FAILED (see $out/$(basename "$program").out)" >&2
      tail -30 "$out/$(basename "$program").out" >&2
      rc=1
    fi
  done
  # Files the tool refuses count too: only memcheck's verdict (its exit code 99) matters here.
  local command status args
  for fixture in tests/fixtures/*/*.m4a; do
    for command in info decode; do
      args=("$command")
      [ "$command" = decode ] && args+=(--force -o "$out/out.wav")
      status=0
      "${vg[@]}" --log-file="$out/tool-$command-$(basename "$fixture").%p.log" "$dir/tool/zova-alac" \
        "${args[@]}" "$fixture" >/dev/null 2>&1 || status=$?
      [ $status -ne 99 ] || { echo "memcheck zova-alac $command $fixture: FAILED" >&2; rc=1; }
    done
    n=$((n + 1))
  done
  echo "memcheck zova-alac: info and decode of $n fixtures"
  # Children the tests start write their own logs: none may hold an error.
  local dirty
  dirty=$(grep -l "ERROR SUMMARY: [1-9]" "$out"/*.log || true)
  if [ -n "$dirty" ]; then
    echo "memcheck errors in:" $dirty >&2
    grep -h -B2 -A20 -m1 -E "^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source)" \
      $dirty | head -60 >&2
    rc=1
  else
    echo "memcheck: $(find "$out" -name '*.log' | wc -l) processes, no errors"
  fi
  return $rc
}

status=0
mkdir -p build
for job in "${jobs_wanted[@]}"; do
  echo "=== $job"
  started=$(date +%s)
  case "$job" in
    format)
      files=$(git ls-files '*.cpp' '*.h') || { echo "format: git cannot list the files" >&2; status=1; }
      if [ -n "${files:-}" ] && ! clang-format --dry-run --Werror $files; then status=1; fi ;;
    x86_64)
      { prefix=$(gtest_prefix x86_64) &&
        configure_build build/x86_64 "" -DZOVA_GTEST_PREFIX="$prefix" -DZOVA_WITH_CURL=ON &&
        run_ctest build/x86_64; } || status=1 ;;
    i386)
      { prefix=$(gtest_prefix i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake") &&
        configure_build build/i386 "" -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake \
          -DZOVA_GTEST_PREFIX="$prefix" &&
        run_ctest build/i386; } || status=1 ;;
    asan)
      # At -O1, as the sanitizers advise: half the compile time of -O2 with them.
      { prefix=$(gtest_prefix x86_64) &&
        configure_build build/asan "" -DZOVA_SANITIZE=address,undefined -DZOVA_BUILD_BENCH=OFF \
          -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitizer_opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_opt" \
          -DZOVA_GTEST_PREFIX="$prefix" -DZOVA_WITH_CURL=ON &&
        ASAN_OPTIONS=detect_leaks=1 run_ctest build/asan; } || status=1 ;;
    tsan)
      # Only the concurrency tests run under TSan: only they and the add-on are built.
      { prefix=$(gtest_prefix x86_64) &&
        configure_build build/tsan test_concurrency -DCMAKE_C_COMPILER=clang \
          -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitizer_opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_opt" \
          -DCMAKE_CXX_COMPILER=clang++ -DZOVA_SANITIZE=thread -DZOVA_BUILD_BENCH=OFF \
          -DZOVA_BUILD_TOOL=OFF -DZOVA_GTEST_PREFIX="$prefix" &&
        run_ctest build/tsan -L concurrency; } || status=1 ;;
    fuzz)
      fuzz/run.sh build/fuzz || status=1 ;;
    memcheck)
      # The x86_64 job's build (made here when that job did not run first).
      { prefix=$(gtest_prefix x86_64) &&
        configure_build build/x86_64 "" -DZOVA_GTEST_PREFIX="$prefix" -DZOVA_WITH_CURL=ON &&
        run_memcheck build/x86_64; } || status=1 ;;
    *) echo "unknown job $job" >&2; exit 2 ;;
  esac
  timings+=("$job $(($(date +%s) - started))s")
done
echo
echo "wall time per job: ${timings[*]}"
echo "total: $total_pass passed, $total_fail failed"
exit $status
