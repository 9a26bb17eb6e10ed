#!/usr/bin/env bash
# Checks every C++ file of the tree: the layout of .clang-format and the naming convention of
# .clang-tidy (readability-identifier-naming), with clang 19, whose clang-tidy reads libstdc++ 12.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mapfile -t files < <(git ls-files -co --exclude-standard -- 'cmd/*' 'internal/*' 'test/*' |
  grep -E '\.(cc|h)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)

clang-format-19 --dry-run -Werror "${files[@]}"

# A configured tree (nothing built) gives clang-tidy every file's flags.
mkdir -p build
cmake -S . -B build/lint -G Ninja -DCMAKE_BUILD_TYPE=Debug > build/lint.configure.log 2>&1 ||
  { cat build/lint.configure.log; exit 1; }
run-clang-tidy-19 -p build/lint -quiet -j "$(nproc)" -checks='-*,readability-identifier-naming' \
  -warnings-as-errors='readability-identifier-naming' -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
  "$(pwd)/(cmd|internal|test)/" > build/lint.tidy.log 2>&1 ||
  { grep -E 'warning:|error:' build/lint.tidy.log | sort -u; exit 1; }
echo "lint: format and naming clean in ${#files[@]} files"
