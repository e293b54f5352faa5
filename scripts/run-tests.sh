#!/usr/bin/env bash
# Runs the whole test suite of a build tree with ctest; prints ctest's summary.
set -euo pipefail
build=${1:-build/dev}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300 --no-tests=error "$@"
