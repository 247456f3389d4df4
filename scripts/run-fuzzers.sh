#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR SECONDS: runs every fuzzer of the build side by side,
# each from its seed corpus (tests/fuzz/corpus/<name>), and fails if any fails.
set -euo pipefail
build=$(cd "$1" && pwd); seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
# Readable stacks in a report.
[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
pids=(); names=()
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work="$build/fuzz-run/$name"; mkdir -p "$work/corpus"
  seeds="$root/tests/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
  (cd "$work" && "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 corpus \
     >"$work/log.txt" 2>&1) &
  pids+=($!); names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-run/${names[$i]}/log.txt" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -60 "$build/fuzz-run/${names[$i]}/log.txt"; status=1
  fi
done
exit $status
