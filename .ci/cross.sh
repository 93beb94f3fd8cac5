#!/usr/bin/env bash
# The suite on three other processors, each cross-built with Debian's g++ 12
# and held to the committed results (tests/reference/reference_results.txt):
# aarch64 and s390x (big-endian) under qemu-user, and 32-bit x86 with SSE2
# math through its own dynamic loader (qemu-i386 7.2 hangs on programs that
# start a std::thread). zlib, and GoogleTest on aarch64 and s390x, are
# Debian's own packages of the target's architecture, unpacked (never
# installed); GoogleTest for i686 and stb_image for each target are built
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
[ -e /usr/include/stb/stb_image.h ] || missing+=(libstb-dev)
[ -e /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake ] || missing+=(nlohmann-json3-dev)
command -v ninja >/dev/null || missing+=(ninja-build)
[[ " ${targets[*]} " != *" i686 "* ]] || [ -e /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross: missing ${missing[*]}; bash .ci/run cross installs them (.ci/packages)"
  exit 1
fi

# zlib, which the readers need, from Debian's zlib1g-dev for each target's
# architecture, and GoogleTest, which the suite needs, from its libgtest-dev
# and libgmock-dev for aarch64 and s390x: the .debs that .ci/run downloads
# (.ci/packages) are unpacked into the target's folder, not installed, so the
# host's packages stay as they are. Debian builds its GoogleTest with the
# same g++ 12 and no floating-point option of ours matters to it there, so
# those targets do not compile it each time. Debian's i386 archives are
# compiled for x87 math, and EXPECT_NEAR's difference is computed inside
# them: for i686, GoogleTest is built with SSE2 math (build_deps).
debian_arch() { case $1 in aarch64) echo arm64 ;; i686) echo i386 ;; *) echo "$1" ;; esac; }
debian_gtest() { [ "$1" != i686 ]; }
for t in "${targets[@]}"; do
  deps=build/cross-deps/$t
  wanted=(zlib1g-dev)
  debian_gtest "$t" && wanted+=(libgtest-dev libgmock-dev)
  unpacked_already=1
  [ -e "$deps/lib/libz.a" ] || unpacked_already=0
  if debian_gtest "$t" && ! ls "$deps"/lib/*/cmake/GTest/GMockTargets.cmake >/dev/null 2>&1; then
    unpacked_already=0
  fi
  [ "$unpacked_already" = 1 ] && continue
  a=$(debian_arch "$t")
  unpacked=build/cross-deps/downloads/unpacked-$a
  rm -rf "$unpacked" && mkdir -p "$unpacked" "$deps/include" "$deps/lib"
  for p in "${wanted[@]}"; do
    deb=$(ls build/cross-deps/downloads/"$p"_*_"$a".deb 2>/dev/null | tail -n 1 || true)
    [ -n "$deb" ] || { echo "cross: no $p:$a in build/cross-deps/downloads; bash .ci/run cross downloads it"; exit 1; }
    dpkg -x "$deb" "$unpacked"
  done
  cp "$unpacked"/usr/include/zlib.h "$unpacked"/usr/include/zconf.h "$deps/include/"
  cp "$unpacked"/usr/lib/*/libz.a "$deps/lib/"
  if debian_gtest "$t"; then
    cp -r "$unpacked"/usr/include/gtest "$unpacked"/usr/include/gmock "$deps/include/"
    # In their multiarch folder, where CMake looks for the target's packages
    # and from which the package files find the archives.
    multiarch=$(basename "$(dirname "$(ls "$unpacked"/usr/lib/*/libgtest.a)")")
    mkdir -p "$deps/lib/$multiarch"
    cp -r "$unpacked/usr/lib/$multiarch"/libg{test,mock}*.a "$unpacked/usr/lib/$multiarch/cmake" "$deps/lib/$multiarch/"
  fi
  rm -rf "$unpacked"
done

total=${QMEVO_CROSS_JOBS:-$(nproc)}
jobs=$(((total + ${#targets[@]} - 1) / ${#targets[@]}))
# A build may take twice its share, up to every processor, while the load
# leaves room (ninja -l): the targets end at different times, and the last
# one would otherwise build on its share alone.
build_jobs=$((2 * jobs < total ? 2 * jobs : total))

# What is built for the target, into build/cross-deps/<target> (lib/ and
# include/, where the toolchain file looks): stb_image, and GoogleTest where
# Debian's is not taken (its toolchain file gives i686 its SSE2 math).
build_deps() {
  local t=$1 deps=build/cross-deps/$1 work=build/cross-deps/$1-build
  local flags=(-O2 -fPIC)
  [ "$t" = i686 ] && flags+=(-msse2 -mfpmath=sse)
  if ! debian_gtest "$t" && [ ! -e "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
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

# Left out of the suites run under qemu: tests whose outcome cannot depend on
# the processor or its byte order, and that take seconds there (measured on
# s390x, the slowest, with each test alone). What they check is checked on
# the host, and on i686, whose suite runs on the host's processor, with
# 32-bit sizes; each target still runs every test of results, of bytes read
# and written, and of the pictures' coordinates and encoding.
#   tool_behaviour_picture_density_image (60 s): a million points drawn by
#     the tool and checked by Python; the density image's PNG bytes are held
#     by FeaturesPicture.DensityImageIsAPng and its pixels by the other
#     FeaturesPicture.DensityImage* tests, on s390x too.
#   FeaturesPicture.AboveTwoHundredThousandPointsEveryKthIsDrawn (17 s) and
#     tool_behaviour_picture_large_input_subset (5 s): which k-th point is
#     drawn, integer counting over up to 2.4 million points.
#   tool_output_signals (10 s): the tool's signal handling, which is the
#     kernel's and libc's, here through qemu's emulation of them.
#   FeaturesInput.WhatTheLimitReadsGrowsWithTheLimit (5 s): the memory
#     limit's reckoning in 64-bit sizes, as on the host (3 MiB read 41 times).
declare -A left_out=(
  [aarch64]='^FeaturesInput\.WhatTheLimitReadsGrowsWithTheLimit$'
  [s390x]='^(tool_behaviour_picture_density_image|FeaturesPicture\.AboveTwoHundredThousandPointsEveryKthIsDrawn|tool_behaviour_picture_large_input_subset|tool_output_signals|FeaturesInput\.WhatTheLimitReadsGrowsWithTheLimit)$'
)

run_target() {
  local t=$1 exclude=()
  [ -z "${left_out[$t]:-}" ] || exclude=(-E "${left_out[$t]}")
  build_deps "$t"
  cmake --preset "cross-$t"
  CMAKE_BUILD_PARALLEL_LEVEL=$build_jobs cmake --build --preset "cross-$t" -- -l "$total"
  # The test presets name the geometry paths each target must run. Every
  # processor for each suite, for the same reason.
  ctest --preset "cross-$t" -j "$total" --timeout 600 "${exclude[@]}"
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
echo "cross targets: $(($(date +%s) - start)) s for ${targets[*]} (${jobs} to ${build_jobs} build jobs each)"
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
