#!/usr/bin/env bash
# Checks the layout and naming of every file, then builds the project three ways and runs every
# test: a plain build, a build with the address and undefined-behaviour sanitizers, and the libFuzzer
# targets for a bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/lint.sh
jobs=$(nproc)

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  ninja -C "$dir"
}
mkdir -p build

configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release -j"$jobs" --output-on-failure --timeout 600

configure_and_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON
ctest --test-dir build/sanitize -j"$jobs" --output-on-failure --timeout 900 -LE heavy

configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DTOVIK_FUZZ_SECONDS="${TOVIK_FUZZ_SECONDS:-20}"
ctest --test-dir build/fuzz -j"$jobs" --output-on-failure -L fuzz --no-tests=ignore
