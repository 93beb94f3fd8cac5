#!/usr/bin/env bash
# The example's machine-readable output must not depend on the build: a Debug
# build and an optimised -march=native build give identical JSON. Each tool
# is built here, in its preset's folder (gcc-werror for the Debug one).
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in gcc-werror native; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target qmevo-features >/dev/null
done
debug=build/gcc-werror/tool/qmevo-features
native=build/native/tool/qmevo-features
cases=(
  "--sample"
  "--sample --weighted"
  "--sample --scale 0.5 --rotation 10 --translate 100,50"
  "--synthetic 100003"
  "--synthetic 100003 --weighted --scale 1.5 --rotation -20 --translate 3,4"
  "--synthetic 7 --weighted"
)
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086
  if ! diff <("$debug" --json $c) <("$native" --json $c) >/dev/null; then
    echo "Debug and -march=native builds differ for: qmevo-features --json $c"
    diff <("$debug" --json $c) <("$native" --json $c) || true
    exit 1
  fi
  echo "identical: qmevo-features --json $c"
done
