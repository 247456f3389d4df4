#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the main
# build's suites, the runtime toolkit under AddressSanitizer+UBSan and under
# ThreadSanitizer, and each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${TW_FUZZ_SECONDS:-60}
# TW_PRUNE_BUILDS=1 (as CI sets) removes each build tree once its tests pass,
# so the four trees never sit on the disk together.
prune=${TW_PRUNE_BUILDS:-0}
done_with() { if [ "$prune" = 1 ]; then rm -rf "$1"; fi; }
echo "== free space: $(df -h --output=avail . | tail -1 | tr -d ' ') in $root"

bash scripts/install-deps.sh
[ -f tests/peers/package-lock.json ] && (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

echo "== main build"
configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j"$jobs"
ctest --test-dir build/release -j"$jobs" --output-on-failure --timeout 600
done_with build/release

for san in "address,undefined:asan" "thread:tsan"; do
  flags=${san%%:*}; name=${san##*:}
  echo "== $name build"
  configure "build/$name" -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE="$flags" -DTW_BUILD_BENCH=OFF
  cmake --build "build/$name" -j"$jobs" --target sanitize-tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "build/$name" -L sanitize -j"$jobs" --output-on-failure --timeout 900
  done_with "build/$name"
done

echo "== fuzzers (${fuzz_seconds}s each)"
configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_FUZZ=ON -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
cmake --build build/fuzz -j"$jobs" --target fuzzers
bash scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"
done_with build/fuzz
echo "== all tests passed"
