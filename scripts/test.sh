#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: every suite
# under AddressSanitizer+UBSan, the threaded ones under ThreadSanitizer too,
# and each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${TW_FUZZ_SECONDS:-60}
# TW_PRUNE_BUILDS=1 (as CI sets) removes each build tree once its tests pass,
# so the three trees never sit on the disk together.
prune=${TW_PRUNE_BUILDS:-0}
done_with() { if [ "$prune" = 1 ]; then rm -rf "$1"; fi; }
echo "== free space: $(df -h --output=avail . | tail -1 | tr -d ' ') in $root"

bash scripts/install-deps.sh
source scripts/node-env.sh
[ -f tests/peers/package-lock.json ] && (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
# The page is built before the program, which embeds its files.
(cd ui && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)

# The tests start the real program, whose page checks for an update at start:
# the test builds ask a closed loopback port, so no test looks up an outside host.
configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev -DTW_PAGE_DIR="$root/ui/dist" \
    -DTW_UPDATER_ENDPOINT='https://127.0.0.1:9/api/updater/{{target}}/{{arch}}/{{current_version}}' "$@" >/dev/null
}

# Two builds run the suites. The first, with AddressSanitizer and UBSan, builds
# every suite and runs it (not the benchmarks: no suite runs them, and they were
# 8% of this build's compile time; they are built where they are run, see
# README); the second, with
# ThreadSanitizer, runs the suites whose code meets more than one thread. Both
# compile unoptimised and as unity batches: it is what keeps a cold run on two
# cores under the time CI allows (README). The optimised build is the one
# scripts/start.sh makes.
sanitizer_env=(env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")

# The window's tests (label "gui") run here too, each in an X server of its
# own under xvfb-run with openbox as window manager.
echo "== ASan+UBSan build, every suite"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=address,undefined -DTW_UNITY=ON -DTW_BUILD_BENCH=OFF
cmake --build build/asan -j"$jobs"
"${sanitizer_env[@]}" ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 900
done_with build/asan

echo "== ThreadSanitizer build, the suites that meet threads"
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=thread -DTW_UNITY=ON -DTW_BUILD_BENCH=OFF
cmake --build build/tsan -j"$jobs" --target thread-sanitize-tests
"${sanitizer_env[@]}" ctest --test-dir build/tsan -L sanitize -LE single_thread -j"$jobs" --output-on-failure --timeout 900
done_with build/tsan

echo "== fuzzers (${fuzz_seconds}s each)"
configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_FUZZ=ON -DTW_UNITY=ON -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
cmake --build build/fuzz -j"$jobs" --target fuzzers
bash scripts/run-fuzzers.sh build/fuzz "$fuzz_seconds"
done_with build/fuzz
echo "== all tests passed"
