#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/node-env.sh
# The page is built before the program, which embeds its files.
(cd ui && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_PAGE_DIR="$PWD/ui/dist" >/dev/null
cmake --build build/release -j"$(nproc)" --target tarnwick tarnwick-acp
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "tarnwick needs a display; none is set (DISPLAY, WAYLAND_DISPLAY). Without one, run it under Xvfb: xvfb-run -a build/release/bin/tarnwick" >&2
  exit 1
fi
exec build/release/bin/tarnwick
