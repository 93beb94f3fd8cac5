#!/usr/bin/env bash
# Installs the release build into a scratch prefix, then builds and runs two
# tiny programs against it: C11 through find_package, C++17 through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/prefix"
cmake --install build/release --prefix "$prefix" >/dev/null
for f in include/qmevo/synth_featureSet.h include/qplatform/qsys.h lib/libqmevo_synth.so lib/libqmevo_synth.so.1 \
         lib/libqplatform.so.1 lib/cmake/qmevo_synth/qmevo_synthConfig.cmake lib/pkgconfig/qmevo_synth.pc \
         share/doc/qmevo_synth/LICENSE; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
echo "installed: headers, libraries with version links, CMake package, pkg-config file, licence"

cmake -S tests/consumer -B "$root/c" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$root/c" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$root/c/consumer_c"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -o "$root/consumer_cpp" tests/consumer/consumer.cpp $(pkg-config --cflags --libs qmevo_synth)
LD_LIBRARY_PATH="$prefix/lib" "$root/consumer_cpp"

# The installed tool starts from a non-system prefix without LD_LIBRARY_PATH.
"$prefix/bin/qmevo-features" --version
