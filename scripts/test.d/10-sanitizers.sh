#!/usr/bin/env bash
# Builds the gateway and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own and runs the unit,
# process-level and Python suites there, then the end-to-end tests (ctest
# label e2e) with the sanitized gateway behind the web servers. Any sanitizer
# report fails the stage: the runtimes stop at the first one (halt_on_error, -fno-sanitize-recover) and
# write it to <build>/sanitizer-reports/, which must stay empty.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${CGIRELAY_ASAN_BUILD:-$root/build-asan}
jobs=$(nproc 2>/dev/null || echo 2)

# -O1 with line tables only: readable stacks, fast enough to run, and much
# quicker to build than -O2 with full debug information.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCGIRELAY_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs"

reports=$build/sanitizer-reports
mkdir -p "$reports"
rm -f "$reports"/report*
# Behind a web server the gateway runs as www-data and must be able to
# write its report here.
chmod 1777 "$reports"

# The test programs themselves read these; the gateway programs have the
# same options built in and write their reports to the same place.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/report"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report"
export LSAN_OPTIONS="log_path=$reports/report"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'e2e|browser' || status=$?
ctest --test-dir "$build" --output-on-failure -L e2e || status=$?

if compgen -G "$reports/report*" >/dev/null; then
  for f in "$reports"/report*; do
    echo "== sanitizer report $f"
    cat "$f"
  done
  echo "sanitizers: reports found" >&2
  exit 1
fi
if ((status != 0)); then
  echo "sanitizers: the suite failed under the sanitizers" >&2
  exit "$status"
fi
echo "sanitizers: no reports"
