#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy on the library's and the
# platform's sources; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Installed when missing; a machine that cannot run it fails the step.
if ! command -v clang-tidy >/dev/null || ! command -v clang++ >/dev/null; then
  apt-get update -q && apt-get install -y -q clang-tidy clang
fi
command -v clang-tidy >/dev/null || { echo "clang-tidy is not installed and could not be: failing"; exit 1; }
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQMEVO_BUILD_TESTS=OFF -DQMEVO_BUILD_TOOL=OFF -DQMEVO_BUILD_PYTHON=OFF >/dev/null
sources=$(git ls-files 'src/*.cpp' 'platform/src/*.cpp')
# shellcheck disable=SC2086
clang-tidy -p "$build" --quiet --warnings-as-errors='*' $sources 2>/dev/null
echo "clang-tidy: $(echo "$sources" | wc -l) files, no findings"
