#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy on the library's and the
# platform's sources; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-tidy >/dev/null; then
  echo "clang-tidy not found: skipped"
  exit 0
fi
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQMEVO_BUILD_TESTS=OFF -DQMEVO_BUILD_TOOL=OFF -DQMEVO_BUILD_PYTHON=OFF >/dev/null
sources=$(git ls-files 'src/*.cpp' 'platform/src/*.cpp')
# shellcheck disable=SC2086
clang-tidy -p "$build" --quiet --warnings-as-errors='*' $sources 2>/dev/null
echo "clang-tidy: $(echo "$sources" | wc -l) files, no findings"
