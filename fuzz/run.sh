#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into BUILD_DIR and runs each one for a
# bounded time on its seeds and the regression corpus. Exits non-zero when any
# input crashes, hangs, leaks or runs out of memory.
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
targets=(stream frame ilst movie download nested caf encoder chunks)
mkdir -p "$(dirname "$build")"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DZOVA_WERROR=ON -DZOVA_BUILD_FUZZ=ON \
  -DZOVA_BUILD_TESTS=OFF -DZOVA_BUILD_TOOL=OFF -DZOVA_BUILD_BENCH=OFF \
  -DZOVA_SANITIZE=address,undefined >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1
options=(-timeout=10 -rss_limit_mb=2048 -dict=fuzz/atoms.dict -print_final_stats=1)
status=0

# Every input that ever failed must still pass, each on its own.
for t in "${targets[@]}"; do
  inputs=(fuzz/regression/"$t"/*)
  [ -e "${inputs[0]}" ] || continue
  if ! "$build/fuzz/fuzz_$t" "${options[@]}" "${inputs[@]}" >"$build/regression-$t.log" 2>&1; then
    echo "fuzz_$t: a regression input fails again" >&2
    tail -40 "$build/regression-$t.log" >&2
    status=1
  fi
done

# Then a bounded run of each target, all at once.
pids=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  seeds=()
  dirs=(fuzz/seeds/"$t" fuzz/regression/"$t")
  # Whole files: both also start from the mutated fixtures.
  case "$t" in
    stream) dirs+=(fuzz/seeds/mutated fuzz/seeds/caf) ;;
    download) dirs+=(fuzz/seeds/stream fuzz/seeds/mutated) ;;
  esac
  for dir in "${dirs[@]}"; do [ -d "$dir" ] && seeds+=("$dir"); done
  "$build/fuzz/fuzz_$t" "${options[@]}" -max_total_time="$seconds" -artifact_prefix="$artifacts" \
    "$work" "${seeds[@]}" >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -E '^stat::number_of_executed_units' "$build/fuzz-$t.log" | awk '{print $2}') runs," \
      "$(grep -E '^#[0-9]+.*cov:' "$build/fuzz-$t.log" | tail -1 | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/')"
  else
    echo "fuzz_$t failed; its input is in $build/artifacts/$t/" >&2
    tail -60 "$build/fuzz-$t.log" >&2
    status=1
  fi
done
exit $status
