#!/usr/bin/env bash
# Runs every fuzz target of a build tree for a short time, starting from its checked-in corpus,
# FUZZ_JOBS targets at a time (default 2: each target is one process on one core).
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-15}
jobs=${FUZZ_JOBS:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob

# One target: its own corpus copy and artifact folder, so that runs side by side never mix.
run_one() {
  local bin=$1 name=${1##*/fuzz_}
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -r "$root/fuzz/corpus/$name/." "$dir/corpus/"; fi
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1; then
    echo ok >"$dir/result"
  else
    echo failed >"$dir/result"
  fi
}

targets=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] && targets+=("$bin")
done
running=0
for bin in "${targets[@]}"; do
  echo "fuzz: ${bin##*/fuzz_} for ${seconds}s"
  run_one "$bin" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

passed=0
failed=0
for bin in "${targets[@]}"; do
  name=${bin##*/fuzz_}
  if [ "$(cat "$work/$name/result" 2>/dev/null)" = ok ]; then
    passed=$((passed + 1))
    continue
  fi
  failed=$((failed + 1))
  echo "fuzz: $name found a fault"
  tail -n 60 "$work/$name/log"
  for a in "$work/$name/artifacts"/*; do
    echo "fuzz: artifact $(basename "$a"): $(base64 -w0 "$a")"
  done
done
echo "fuzz: ${passed} targets ran clean, ${failed} found a fault"
[ "$failed" -eq 0 ]
