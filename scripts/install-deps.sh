#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: when every
# package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git curl openssl
  libboost1.81-dev libfmt-dev nlohmann-json3-dev libicu-dev
  libcurl4-openssl-dev libsqlite3-dev libre2-dev libsodium-dev libssl-dev
  libtomlplusplus-dev libsimdjson-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm-19
  python3 python3-tk tinyproxy ripgrep sqlite3 minisign
  libbrotli-dev libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev
  xvfb xauth openbox xdotool x11-utils imagemagick chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js comes from Debian unless a newer one is already on the machine.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's build tools need Node.js 20.19 or later; Debian 12's is 18. An
# older one installs the pinned Node.js 20 of third_party/node, which
# scripts/node-env.sh then puts first on the PATH.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a==20&&b>=19)?0:1)'; then
  (cd "$(dirname "$0")/../third_party/node" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Native files loaded at run time (the sqlite-vec extension), pinned by the
# lockfile's integrity hashes.
(cd "$(dirname "$0")/../third_party/npm" && npm ci --no-audit --no-fund --loglevel=error)
