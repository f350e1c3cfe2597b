#!/usr/bin/env bash
# Runs every libFuzzer target for a short, bounded time (20 seconds each by
# default, CGIRELAY_FUZZ_SECONDS to change it) from its seed corpus. A crash,
# a sanitizer report or a broken invariant fails the stage. fuzz/run.sh runs
# the same targets for longer.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash fuzz/run.sh "${CGIRELAY_FUZZ_SECONDS:-20}"
