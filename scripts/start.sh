#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/node-env.sh
# The suites shown below drive real npm peers.
[ -f tests/peers/package-lock.json ] && (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
# The page is built before the program, which embeds its files.
(cd ui && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_PAGE_DIR="$PWD/ui/dist" >/dev/null
cmake --build build/release -j"$(nproc)"
# Until the desktop window exists, the program is its libraries and their
# test suites; run them as the demonstration of what is built so far.
exec ctest --test-dir build/release -j"$(nproc)" --output-on-failure
