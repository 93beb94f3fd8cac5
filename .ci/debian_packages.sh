#!/usr/bin/env bash
# The Debian packages: builds them with cpack -G DEB (the runtime library
# package, named after its SONAME, the -dev package and the tool's package,
# cmake/QmevoPackaging.cmake), shows their control fields and contents,
# checks them with lintian, then installs them with apt-get into a minimal
# Debian 12 root, builds tests/consumer there against the installed packages
# (find_package and pkg-config) and runs it and `qmevo-features --sample`.
#
# .ci/debian_packages.sh [ROOT]: ROOT, a debootstrap root to reuse (as
# .ci/fresh_debian.sh makes one); without it, one is made with
# debootstrap --variant=minbase bookworm and removed at the end, or, with
# QMEVO_DEBIAN_ROOT_FROM=DIR, the untouched copy of its minimal root that
# .ci/fresh_debian.sh leaves in DIR is taken (and removed at the end), so
# that a run of both makes one root, not two; if that script fails before
# it leaves one, a root is made here after all. The root part needs root
# (debootstrap, chroot, mounts); QMEVO_DEBIAN_MIRROR overrides the mirror,
# which is otherwise the one apt is configured with.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
build="$tree/build/debian"
given_root=${1:-}

echo "--- build (prefix /usr, Debian's build flags, no RUNPATH)"
# The flags Debian's own packages are built with (hardening, -g for the
# stripped debug symbols), as debhelper passes them to CMake.
# All the hardening (bindnow too), as lintian looks for it.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
rm -rf "$build" "$build.log"
mkdir -p "$build"
# Stripped as dh_strip strips: the .comment and .note sections go too.
cat >"$build/strip" <<'STRIP'
#!/bin/sh
exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
STRIP
chmod +x "$build/strip"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_STRIP="$build/strip" \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DCMAKE_INSTALL_DOCDIR=share/doc/libqmevo-synth-dev \
  -DQMEVO_BUILD_TESTS=OFF -DQMEVO_BUILD_TOOL=ON >"$build.log" 2>&1 ||
  { tail -30 "$build.log"; exit 1; }
# What the packages hold; the Python module, configured but not built, is
# in none of them.
cmake --build "$build" --target qmevo-features qmevo_manpage >>"$build.log" 2>&1 || { tail -30 "$build.log"; exit 1; }

# A whole install of this build, the Python package's rules included with
# its module not built, leaves no empty folder.
staged="$build/staged"
DESTDIR="$staged" cmake --install "$build" >>"$build.log" 2>&1
empty=$(cd "$staged" && find . -type d -empty)
[ -z "$empty" ] || { echo "debian_packages: the install leaves empty folders: $empty"; exit 1; }
rm -rf "$staged"

echo "--- cpack -G DEB"
(cd "$build" && cpack -G DEB >>"$build.log" 2>&1) || { tail -30 "$build.log"; exit 1; }
mapfile -t debs < <(ls "$build"/*.deb)
[ ${#debs[@]} = 3 ] || { echo "debian_packages: expected 3 packages, found ${#debs[@]}: ${debs[*]}"; exit 1; }
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"):"
  dpkg-deb -f "$deb" Package Version Section Depends | sed 's/^/  /'
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print "    " $0 }'
done

# What each package must and must not hold, as Debian splits libraries.
contents() { dpkg-deb -c "$build/$1"_*.deb | awk '{ print $6 }'; }
expect() {
  local pkg=$1 how=$2 pattern=$3
  if [ "$how" = has ] && ! contents "$pkg" | grep -qE "$pattern"; then
    echo "debian_packages: $pkg lacks $pattern"; exit 1
  fi
  if [ "$how" = lacks ] && contents "$pkg" | grep -qE "$pattern"; then
    echo "debian_packages: $pkg holds $pattern"; exit 1
  fi
}
expect libqmevo-synth1 has 'libqmevo_synth\.so\.1$'
expect libqmevo-synth1 has 'libqplatform\.so\.1\.0\.0$'
expect libqmevo-synth1 lacks '\.so$|/include/|/cmake/|site-packages'
expect libqmevo-synth-dev has 'libqmevo_synth\.so$'
expect libqmevo-synth-dev has 'include/qmevo/synth_featureSet\.h$'
expect libqmevo-synth-dev has 'qmevo_synthConfig\.cmake$'
expect libqmevo-synth-dev has 'pkgconfig/qmevo_synth\.pc$'
expect libqmevo-synth-dev lacks '\.so\.1|site-packages'
expect qmevo-features has 'usr/bin/qmevo-features$'
expect qmevo-features has 'usr/share/man/man1/qmevo-features\.1\.gz$'
for pkg in libqmevo-synth1 libqmevo-synth-dev qmevo-features; do
  expect "$pkg" has "usr/share/doc/$pkg/copyright$"
  expect "$pkg" has "usr/share/doc/$pkg/changelog\.Debian\.gz$"
done
dpkg-deb -I "$build"/libqmevo-synth1_*.deb shlibs | sed 's/^/shlibs: /'

echo "--- lintian"
# Every tag, down to the informational ones; overrides are not used, so that
# what remains is in sight.
lintian --no-cfg --display-info --tag-display-limit 0 "${debs[@]}" | sort | uniq -c | sed 's/^ */  /' || true
lintian --no-cfg "${debs[@]}" >"$build/lintian.txt" 2>&1 || true
if grep -q '^E: ' "$build/lintian.txt"; then
  echo "debian_packages: lintian reports errors"; exit 1
fi

[ "$(id -u)" = 0 ] || { echo "debian_packages: not root, packages built and checked, not installed"; exit 0; }
command -v debootstrap >/dev/null || { echo "debian_packages: debootstrap is missing (.ci/packages lists it)"; exit 1; }

. .ci/debian_mirror.sh

work=""
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true; done
  if [ -n "$work" ]; then
    if grep -q " $work/" /proc/mounts; then echo "debian_packages: $work still has mounts; left in place"; else rm -rf "$work"; fi
  fi
}
trap cleanup EXIT
if [ -n "$given_root" ]; then
  root=$(cd "$given_root" && pwd)
  [ -x "$root/usr/bin/apt-get" ] || { echo "debian_packages: $root is not a Debian root"; exit 1; }
  echo "--- reusing the Debian root $root"
else
  work=$(mktemp -d /var/tmp/qmevo-debs.XXXXXX)
  root="$work/root"
  shared=${QMEVO_DEBIAN_ROOT_FROM:-}
  if [ -n "$shared" ]; then
    # Written by .ci/fresh_debian.sh: ready once the copy is whole, failed
    # when it ended without one; after half an hour, made here.
    for ((waited = 0; waited < 1800; waited += 2)); do
      [ ! -e "$shared/ready" ] && [ ! -e "$shared/failed" ] || break
      sleep 2
    done
    if [ -e "$shared/ready" ] && [ -d "$shared/root" ]; then
      mv "$shared/root" "$root"
      echo "--- the minimal Debian 12 root that .ci/fresh_debian.sh made, untouched ($mirror)"
    else
      echo "--- .ci/fresh_debian.sh left no root"
      shared=""
    fi
  fi
  if [ -z "$shared" ]; then
    echo "--- debootstrap --variant=minbase bookworm ($mirror)"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      { tail -20 "$work/debootstrap.log"; exit 1; }
  fi
fi
# Mounted here only what the root does not have already (a reused root may).
mountin() {
  grep -q " $root/$3 " /proc/mounts && return 0
  mkdir -p "$root/$3"
  mount -t "$1" "$2" "$root/$3" ${4:+-o "$4"}
  mounted+=("$root/$3")
}
mountin proc proc proc
mountin devpts devpts dev/pts newinstance,ptmxmode=0666
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -euo pipefail -c "$1"
}

echo "--- apt-get install ./*.deb"
rm -rf "$root/tmp/qmevo-debs" "$root/tmp/qmevo-consumer"
mkdir -p "$root/tmp/qmevo-debs"
cp "${debs[@]}" "$root/tmp/qmevo-debs/"
cp -r tests/consumer "$root/tmp/qmevo-consumer"
in_root 'apt-get update -q >/dev/null
cd /tmp/qmevo-debs && apt-get install -y -q ./*.deb' >"$root/tmp/qmevo-debs/install.log" 2>&1 ||
  { tail -30 "$root/tmp/qmevo-debs/install.log"; exit 1; }
grep -E '^(Setting up (libqmevo|qmevo)|E:|W:)' "$root/tmp/qmevo-debs/install.log" || true
# shellcheck disable=SC2016 # expanded in the root
in_root 'dpkg-query -W -f="\${Package} \${Version} \${Status}\n" libqmevo-synth1 libqmevo-synth-dev qmevo-features'

echo "--- qmevo-features --sample (installed)"
in_root 'cd / && qmevo-features --version && qmevo-features --sample && test -s /usr/share/man/man1/qmevo-features.1.gz'

echo "--- tests/consumer against the installed packages"
in_root 'apt-get install -y -q --no-install-recommends g++ cmake make pkg-config >/dev/null'
# shellcheck disable=SC2016 # expanded in the root
in_root 'cd /tmp/qmevo-consumer && cmake -S . -B build >/dev/null && cmake --build build >/dev/null
for p in consumer_c consumer_box consumer_cpp; do ./build/$p; done
echo "pkg-config: $(pkg-config --cflags --libs qmevo_synth)"
cc -std=c11 -Wall -Wextra -o consumer_pc consumer.c $(pkg-config --cflags --libs qmevo_synth) && ./consumer_pc'
echo "--- removal"
in_root 'apt-get remove -y -q --purge qmevo-features libqmevo-synth-dev libqmevo-synth1 >/dev/null
! ls /usr/lib/*/libqmevo_synth* 2>/dev/null' && echo "removed: no libqmevo_synth left"
echo "debian packages: built, checked with lintian, installed, used and removed in a minimal Debian 12"
