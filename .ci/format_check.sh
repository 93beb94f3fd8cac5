#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not formatted as .clang-format says.
# The files are the tracked ones and the new ones not yet added (git's
# untracked files that .gitignore does not exclude), so a file passes only
# once it is formatted, added or not.
# To format: clang-format -i $(git ls-files --cached --others --exclude-standard '*.c' '*.cpp' '*.h' '*.hpp')
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing: bash .ci/run installs it (.ci/packages)"; exit 1; }
# A file deleted but not yet committed is still in the index: left out.
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.c' '*.cpp' '*.h' '*.hpp' |
  while IFS= read -r f; do [ -e "$f" ] && printf '%s\n' "$f"; done | sort -u)
clang-format --dry-run --Werror "${files[@]}"
echo "formatted: ${#files[@]} files"
