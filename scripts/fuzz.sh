#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) in build-fuzz and runs
# each one on its seed corpus plus what earlier runs found.
#
#   scripts/fuzz.sh                             smoke run: 50000 inputs or 10 s per target
#   scripts/fuzz.sh --time SECONDS              long run: SECONDS per target, in turn
#   scripts/fuzz.sh --time 600 inifile_fuzzer   only the named targets
#
# A finding stops the run with the target's report; the input that caused it
# is kept in build-fuzz/findings/. Each run prints its executions and the
# inputs it added.
set -euo pipefail
cd "$(dirname "$0")/.."

# The smoke run stays within about a minute for all targets together.
limit=(-runs=50000 -max_total_time=10)
if [ "${1:-}" = "--time" ]; then
  limit=(-max_total_time="$2")
  shift 2
fi
build=build-fuzz
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DKIVO_FUZZ=ON -DKIVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang "${launcher[@]}" >/dev/null
cmake --build "$build" --target kivo_fuzz_targets -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$build"/fuzz/*_fuzzer; do
    targets+=("$(basename "$binary")")
  done
fi

mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  # The committed seeds stay as they are; new inputs go to the build tree.
  corpus="$build/corpus/$target"
  log="$build/findings/$target.log"
  mkdir -p "$corpus"
  echo "== $target ${limit[*]}"
  status=0
  "$build/fuzz/$target" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "$target: finding (exit $status); the input is kept in $build/findings/"
    exit 1
  fi
done
