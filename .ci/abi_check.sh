#!/usr/bin/env bash
# Compares the ABI of the built libraries (from the Debug build, which has
# debug information) with the committed baseline in abi/, and fails on an
# incompatible change. Compatible additions are reported and pass.
#   bash .ci/abi_check.sh            check
#   bash .ci/abi_check.sh --update   refresh the baseline on purpose
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QMEVO_ABI_BUILD:-build/gcc-werror}
if ! command -v abidw >/dev/null; then
  apt-get update -q && apt-get install -y -q abigail-tools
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
  # abidiff: bit 0 error, bit 1 usage error, bit 2 ABI change, bit 3 incompatible change.
  if (( rc & 11 )); then
    echo "ABI check FAILED for $name (abidiff exit $rc):"
    cat "$work/$name.diff"
    status=1
  elif (( rc & 4 )); then
    echo "ABI of $name changed compatibly:"
    cat "$work/$name.diff"
  else
    echo "ABI of $name: identical to the baseline"
  fi
done
exit $status
