#!/usr/bin/env bash
# Builds the library inside a tiny parent project, through add_subdirectory
# and through FetchContent, with -Wold-style-cast -Werror, and checks that it
# leaves the parent's build type, targets, binary directory and install alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for via in subdirectory fetch; do
  build="$root/$via"
  cmake -S tests/parent -B "$build" -G Ninja -DQMEVO_SOURCE="$PWD" -DQMEVO_VIA="$via" >/dev/null
  cmake --build "$build" >/dev/null
  "$build/parent"
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ -z "$type" ] || { echo "$via: the parent's CMAKE_BUILD_TYPE was set to '$type'"; exit 1; }
  for f in Doxyfile qmevo_synth.pc qmevo_synthConfig.cmake sample.svg python; do
    [ ! -e "$build/$f" ] || { echo "$via: $f written into the parent's binary directory"; exit 1; }
  done
  cmake --install "$build" --prefix "$root/prefix-$via" >/dev/null
  if [ -n "$(find "$root/prefix-$via" -type f 2>/dev/null)" ]; then
    echo "$via: installed files the parent did not ask for:"; find "$root/prefix-$via" -type f; exit 1
  fi
  echo "$via: builds, runs, leaves the parent's build type, binary directory and install alone"
done
