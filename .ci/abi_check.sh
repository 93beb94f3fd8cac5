#!/usr/bin/env bash
# Compares the ABI of the built libraries (from the Debug build, which has
# debug information) with the committed baseline in abi/, and fails on any
# change to what exists: a removed or changed function, or a changed record
# layout reached from one. New functions pass. The two libraries are built
# here, in the gcc-werror preset's folder (a no-op when that build is done).
#   bash .ci/abi_check.sh            check
#   bash .ci/abi_check.sh --update   refresh the baseline on purpose
#   QMEVO_ABI_BUILD=<folder>         the libraries of another build, as they are
set -euo pipefail
cd "$(dirname "$0")/.."
command -v abidw >/dev/null || { echo "abidw is missing: bash .ci/run installs it (.ci/packages)"; exit 1; }
build=${QMEVO_ABI_BUILD:-}
if [ -z "$build" ]; then
  build=build/gcc-werror
  cmake --preset gcc-werror >/dev/null
  cmake --build --preset gcc-werror --target qmevo_synth qplatform >/dev/null
fi
headers=(--headers-dir include --headers-dir platform/include)
dump() {  # library, output
  abidw --no-show-locs --no-corpus-path --drop-private-types "${headers[@]}" --out-file "$2" "$1"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for lib in src/libqmevo_synth.so platform/libqplatform.so; do
  name=$(basename "$lib" .so)
  dump "$build/$lib" "$work/$name.abi"
  if [ "${1:-}" = "--update" ]; then
    cp "$work/$name.abi" "abi/$name.abi"
    echo "baseline refreshed: abi/$name.abi"
    continue
  fi
  set +e
  abidiff --no-added-syms "abi/$name.abi" "$work/$name.abi" > "$work/$name.diff"
  rc=$?
  set -e
  # abidiff: bit 0 error, bit 1 usage error, bit 2 ABI change, bit 3 incompatible
  # change. A record whose layout changed behind a pointer is only "a change"
  # to abidiff, yet it breaks every caller: any non-zero exit fails.
  if (( rc != 0 )); then
    echo "ABI check FAILED for $name (abidiff exit $rc); refresh abi/ with --update only on purpose:"
    cat "$work/$name.diff"
    status=1
  else
    echo "ABI of $name: no change to existing functions or records"
  fi
done
exit $status
