#!/usr/bin/env bash
# Installs the release build into a scratch prefix outside the system's
# library folders, then builds programs against it as the README says, through
# find_package and through pkg-config with -Wl,-rpath, and runs each of them
# with no LD_LIBRARY_PATH: the installed libraries must find each other.
# Among them, a C and a C++ program that call only the library's own
# functions, so they reach libqplatform only through libqmevo_synth.
# The release build is built here first (a no-op after the test command).
set -euo pipefail
cd "$(dirname "$0")/.."
unset LD_LIBRARY_PATH
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/prefix"
cmake --install build/release --prefix "$prefix" >/dev/null
for f in include/qmevo/synth_featureSet.h include/qmevo/synth_featureSet.hpp \
         include/qplatform/qsys.h lib/libqmevo_synth.so lib/libqmevo_synth.so.1 lib/libqplatform.so.1 \
         lib/cmake/qmevo_synth/qmevo_synthConfig.cmake lib/pkgconfig/qmevo_synth.pc share/doc/qmevo_synth/LICENSE; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
echo "installed: headers, libraries with version links, CMake package, pkg-config file, licence"

runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
needs_platform() { readelf -d "$1" | grep -q 'NEEDED.*libqplatform'; }
[ "$(runpath "$prefix/lib/libqmevo_synth.so.1")" = '$ORIGIN' ] ||
  { echo "libqmevo_synth.so.1: RUNPATH is '$(runpath "$prefix/lib/libqmevo_synth.so.1")', not \$ORIGIN"; exit 1; }

# Runs a program; a library-only one must not list libqplatform itself, or it
# would not show that the library finds the platform library on its own.
run() {
  local kind=$1 exe=$2
  if [ "$kind" = library-only ] && needs_platform "$exe"; then
    echo "$exe lists libqplatform itself: linked without --as-needed, it proves nothing"; exit 1
  fi
  "$exe" || { echo "$exe failed (exit $?) without LD_LIBRARY_PATH"; exit 1; }
}

echo "--- find_package(qmevo_synth) and qmevo::synth"
cmake -S tests/consumer -B "$root/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$root/cmake" >/dev/null
run library-only "$root/cmake/consumer_c"
run library-only "$root/cmake/consumer_box"
run platform-too "$root/cmake/consumer_cpp"

echo "--- pkg-config --cflags --libs qmevo_synth, -Wl,-rpath,\$PREFIX/lib"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs qmevo_synth)
# shellcheck disable=SC2086
{
  cc -std=c11 -Wall -Wextra -Wl,--as-needed -o "$root/consumer_c" tests/consumer/consumer.c $flags -Wl,-rpath,"$prefix/lib"
  g++ -std=c++17 -Wall -Wextra -Wl,--as-needed -o "$root/consumer_box" tests/consumer/consumer_box.cpp $flags \
    -Wl,-rpath,"$prefix/lib"
  g++ -std=c++17 -Wall -Wextra -o "$root/consumer_cpp" tests/consumer/consumer.cpp $flags -Wl,-rpath,"$prefix/lib"
}
run library-only "$root/consumer_c"
run library-only "$root/consumer_box"
run platform-too "$root/consumer_cpp"

echo "--- the installed tool"
"$prefix/bin/qmevo-features" --version
echo "consumers: 6 programs started without LD_LIBRARY_PATH"
