#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy on the library's and the
# platform's sources, tracked and new (untracked, not ignored) alike; any
# finding fails. The files are checked side by side, one per core.
set -euo pipefail
cd "$(dirname "$0")/.."
for t in clang-tidy clang++; do
  command -v "$t" >/dev/null || { echo "$t is missing: bash .ci/run installs it (.ci/packages)"; exit 1; }
done
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQMEVO_BUILD_TESTS=OFF -DQMEVO_BUILD_TOOL=OFF -DQMEVO_BUILD_PYTHON=OFF >/dev/null
mapfile -t sources < <(git ls-files --cached --others --exclude-standard 'src/*.cpp' 'platform/src/*.cpp' |
  while IFS= read -r f; do [ -e "$f" ] && printf '%s\n' "$f"; done | sort -u)
# A new source is only checked once CMake builds it: one that is not in the
# compile database would be checked without the project's flags.
missing=()
for f in "${sources[@]}"; do
  grep -qF "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" || missing+=("$f")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "not built by CMake, so not checked with the project's flags: ${missing[*]}"
  exit 1
fi
printf '%s\n' "${sources[@]}" |
  xargs -P "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>/dev/null
echo "clang-tidy: ${#sources[@]} files, no findings"
