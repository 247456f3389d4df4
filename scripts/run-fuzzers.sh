#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR SECONDS: runs every fuzzer of the build side by side,
# each from its seed corpus (tests/fuzz/corpus/<name>), and fails if any fails:
# by its exit status, or by a sanitizer report in its output (a finding some
# build let the run survive is still a finding).
set -euo pipefail
build=$(cd "$1" && pwd); seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
# Readable stacks in a report.
[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# What ASan, LeakSanitizer, UBSan, MSan and TSan print when they find something.
report_pattern='runtime error:|ERROR: [A-Za-z]*Sanitizer|WARNING: [A-Za-z]*Sanitizer|SUMMARY: [A-Za-z]*Sanitizer'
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
if ((${#pids[@]} == 0)); then
  echo "no fuzzers in $build/tests/fuzz"; exit 1
fi
status=0
for i in "${!pids[@]}"; do
  log="$build/fuzz-run/${names[$i]}/log.txt"
  if wait "${pids[$i]}"; then exited=0; else exited=$?; fi
  if ((exited != 0)); then
    echo "fuzz ${names[$i]}: FAILED (exit status $exited)"; tail -60 "$log"; status=1
  elif grep -Eq "$report_pattern" "$log"; then
    echo "fuzz ${names[$i]}: FAILED (sanitizer report)"; grep -E -m5 -A20 "$report_pattern" "$log"; status=1
  else
    echo "fuzz ${names[$i]}: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  fi
done
exit $status
