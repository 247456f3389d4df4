#!/usr/bin/env bash
# run_fuzzers_test.sh RUN_FUZZERS: the fuzz runner judges each fuzzer by its
# exit status and by its output, so that a sanitizer report from a run that
# survived it still fails. Stand-in fuzzers play each outcome.
set -euo pipefail
runner=$1
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT

fake() { # name, exit status, line printed
  mkdir -p "$dir/$1/tests/fuzz"
  printf '#!/bin/sh\necho "%s"\necho "stat::number_of_executed_units: 7"\nexit %s\n' "$4" "$3" \
    >"$dir/$1/tests/fuzz/$2"
  chmod +x "$dir/$1/tests/fuzz/$2"
}
expect() { # build, wanted status, wanted text
  local out status=0
  out=$(bash "$runner" "$dir/$1" 1 2>&1) || status=$?
  if [ "$status" != "$2" ] || ! grep -qF "$3" <<<"$out"; then
    echo "FAIL: $1: status $status (wanted $2), output:"; echo "$out"; exit 1
  fi
}

fake clean fuzz_a 0 "Done 7 runs"
expect clean 0 "fuzz_a: ok (7 runs)"

fake ubsan fuzz_a 0 "Done 7 runs"
fake ubsan fuzz_b 0 "x.cpp:3:5: runtime error: signed integer overflow"
expect ubsan 1 "fuzz_b: FAILED (sanitizer report)"

fake asan fuzz_a 0 "==1==ERROR: AddressSanitizer: heap-buffer-overflow"
expect asan 1 "fuzz_a: FAILED (sanitizer report)"

fake crash fuzz_a 77 "==1== ERROR: libFuzzer: deadly signal"
expect crash 1 "fuzz_a: FAILED (exit status 77)"

mkdir -p "$dir/empty/tests/fuzz"
expect empty 1 "no fuzzers"
echo "run-fuzzers.sh: 5 passed, 0 failed"
