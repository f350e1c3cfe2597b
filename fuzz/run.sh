#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a while.
#
#   fuzz/run.sh [seconds per target] [target ...]
#
# Defaults: 600 seconds, every target. Targets are named without their
# "fuzz_" prefix (urlencoded, multipart, frame, ...). Each run starts from the
# seed corpus in fuzz/corpus/<target>/ plus whatever earlier runs found
# (fuzz/corpus-work/<target>/, not in git); a crash, a leak or a broken
# invariant stops the target and is saved under fuzz/corpus-work/artifacts/.
# Prints executions per second for each target; exits non-zero when any
# target found something.
#
# Environment: CGIRELAY_FUZZ_BUILD (build folder, default build-fuzz),
# CGIRELAY_FUZZ_JOBS (parallel fuzzing processes per target, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-600}
shift || true
build=${CGIRELAY_FUZZ_BUILD:-$root/build-fuzz}
work=$root/fuzz/corpus-work
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCGIRELAY_FUZZ=ON -DCGIRELAY_TESTS=OFF -DCGIRELAY_SANITIZE=address,undefined >/dev/null

if (($# == 0)); then
  set -- $(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
fi
targets=()
for t in "$@"; do targets+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$work/artifacts"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
summary=()
for t in "$@"; do
  bin=$build/fuzz/fuzz_$t
  mkdir -p "$work/$t" "fuzz/corpus/$t"
  log=$work/$t.log
  echo "== fuzz $t for ${secs}s"
  rc=0
  # Single-input time limit: a parser that needs seconds for a few kilobytes
  # has a real fault.
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" \
    "$work/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 || true)
  summary+=("$(printf '%-14s %10s execs %8s execs/s  %s' "$t" "${runs:-?}" "${rate:-?}" "$cov")")
  if ((rc != 0)); then
    failed+=("$t")
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$log" | head -20 || true
    echo "   full log: $log"
  fi
done
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
