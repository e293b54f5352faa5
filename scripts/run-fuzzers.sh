#!/usr/bin/env bash
# Runs every fuzz target of a build tree for a short time, starting from its checked-in corpus.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-15}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
passed=0
failed=0
for bin in "${targets[@]}"; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  mkdir -p "$work/$name"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -r "$root/fuzz/corpus/$name/." "$work/$name/"; fi
  echo "fuzz: $name for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$work/" "$work/$name" >"$work/$name.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 60 "$work/$name.log"
    for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      echo "fuzz: artifact $(basename "$a"): $(base64 -w0 "$a")"
    done
  fi
done
echo "fuzz: ${passed} targets ran clean, ${failed} found a fault"
[ "$failed" -eq 0 ]
