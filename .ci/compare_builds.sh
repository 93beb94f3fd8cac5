#!/usr/bin/env bash
# The example's machine-readable output must not depend on the build: a Debug
# build and an optimised -march=native build give identical JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
debug=build/gcc-werror/tool/qmevo-features
cmake --preset native >/dev/null
cmake --build --preset native --target qmevo-features >/dev/null
native=build/native/tool/qmevo-features
[ -x "$debug" ] || { echo "missing $debug: run the gcc-werror workflow first"; exit 1; }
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
