#!/usr/bin/env bash
# Builds every program of the project.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
ninja -C build/release
