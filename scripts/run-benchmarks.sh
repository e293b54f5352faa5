#!/usr/bin/env bash
# Runs every benchmark binary of a build tree; each prints its ratios against a reference.
set -euo pipefail
build=${1:-build/bench}
shopt -s nullglob
for bin in "$build"/bench/bench_*; do
  [ -x "$bin" ] || continue
  echo "== ${bin##*/}"
  "$bin" "${@:2}"
done
