#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not formatted as .clang-format says.
# To format: clang-format -i $(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  apt-get update -q && apt-get install -y -q clang-format
fi
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
clang-format --dry-run --Werror "${files[@]}"
echo "formatted: ${#files[@]} files"
