#!/usr/bin/env bash
# The suite on three other processors, each cross-built with Debian's g++ 12
# and held to the committed results (tests/reference/reference_results.txt):
# aarch64 and s390x (big-endian) under qemu-user, and 32-bit x86 with SSE2
# math through its own dynamic loader (qemu-i386 7.2 hangs on programs that
# start a std::thread). GoogleTest and stb_image are built for each target
# from the sources Debian ships. The three run side by side; the step fails
# when any configure, build or test fails, naming the target.
#   QMEVO_CROSS_JOBS=N  build and test jobs in all (default: nproc)
#   QMEVO_CROSS_TARGETS="aarch64 i686"  a subset
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a targets <<<"${QMEVO_CROSS_TARGETS:-aarch64 s390x i686}"

missing=()
for t in "${targets[@]}"; do
  command -v "$t-linux-gnu-g++" >/dev/null || missing+=("g++-$t-linux-gnu")
done
command -v qemu-aarch64 >/dev/null && command -v qemu-s390x >/dev/null || missing+=(qemu-user)
[ -e /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
[ -e /usr/include/stb/stb_image.h ] || missing+=(libstb-dev)
[ -e /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake ] || missing+=(nlohmann-json3-dev)
command -v ninja >/dev/null || missing+=(ninja-build)
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross: missing ${missing[*]}; bash .ci/run cross installs them (.ci/packages)"
  exit 1
fi

# zlib, which the readers need, from Debian's zlib1g-dev for each target's
# architecture: the .deb that .ci/run downloads (.ci/packages) is unpacked
# into the target's folder, not installed, so the host's packages stay as
# they are.
debian_arch() { case $1 in aarch64) echo arm64 ;; i686) echo i386 ;; *) echo "$1" ;; esac; }
for t in "${targets[@]}"; do
  deps=build/cross-deps/$t
  [ -e "$deps/lib/libz.a" ] && continue
  a=$(debian_arch "$t")
  deb=$(ls build/cross-deps/downloads/zlib1g-dev_*_"$a".deb 2>/dev/null | tail -n 1 || true)
  [ -n "$deb" ] || { echo "cross: no zlib1g-dev:$a in build/cross-deps/downloads; bash .ci/run cross downloads it"; exit 1; }
  unpacked=build/cross-deps/downloads/zlib-$a
  rm -rf "$unpacked" && mkdir -p "$unpacked" "$deps/include" "$deps/lib"
  dpkg -x "$deb" "$unpacked"
  cp "$unpacked"/usr/include/zlib.h "$unpacked"/usr/include/zconf.h "$deps/include/"
  cp "$unpacked"/usr/lib/*/libz.a "$deps/lib/"
done

total=${QMEVO_CROSS_JOBS:-$(nproc)}
jobs=$(((total + ${#targets[@]} - 1) / ${#targets[@]}))

# The libraries the suite needs, for the target, into build/cross-deps/<target>
# (lib/ and include/, where the toolchain file looks).
build_deps() {
  local t=$1 deps=build/cross-deps/$1 work=build/cross-deps/$1-build
  local flags=(-O2 -fPIC)
  [ "$t" = i686 ] && flags+=(-msse2 -mfpmath=sse)
  if [ ! -e "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$t-linux-gnu.cmake" -DCMAKE_INSTALL_PREFIX="$PWD/$deps"
    cmake --build "$work/googletest" -j "$jobs"
    cmake --install "$work/googletest"
  fi
  if [ ! -e "$deps/lib/libstb.a" ]; then
    mkdir -p "$deps/include/stb" "$deps/lib" "$work"
    cp /usr/include/stb/stb_image.h "$deps/include/stb/"
    printf '#define STB_IMAGE_IMPLEMENTATION\n#include <stb/stb_image.h>\n' >"$work/stb_image.c"
    "$t-linux-gnu-gcc" "${flags[@]}" -I "$deps/include" -c "$work/stb_image.c" -o "$work/stb_image.o"
    "$t-linux-gnu-ar" rcs "$deps/lib/libstb.a" "$work/stb_image.o"
  fi
}

run_target() {
  local t=$1
  build_deps "$t"
  cmake --preset "cross-$t"
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --build --preset "cross-$t"
  # The test presets name the geometry paths each target must run.
  ctest --preset "cross-$t" -j "$jobs" --timeout 600
}

mkdir -p build
start=$(date +%s)
pids=()
for t in "${targets[@]}"; do
  run_target "$t" >"build/cross-$t.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: $(grep -E 'tests passed' "build/cross-$t.log" | tail -n 1)"
  else
    failed+=("$t")
    echo "$t: FAILED (build/cross-$t.log); its end, without the tests that passed:"
    grep -v -E ' Passed +[0-9.]+ sec$|^ +Start +[0-9]+:' "build/cross-$t.log" | tail -n 80 |
      sed -e 's/\.\{4,\}/ ... /' -e "s/^/  $t | /"
  fi
done
echo "cross targets: $(($(date +%s) - start)) s for ${targets[*]} (${jobs} jobs each)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed on: ${failed[*]}"
  exit 1
fi
# Every target ran the comparison with the committed results and the path test.
for t in "${targets[@]}"; do
  for name in ReferenceResults.EveryResultHasTheCommittedBits GeometryPaths.TheBuildRunsThePathsExpectedForItsTarget; do
    grep -qE "Test +#[0-9]+: $name \.+ +Passed" "build/cross-$t.log" || { echo "$t: $name did not run"; exit 1; }
  done
done
