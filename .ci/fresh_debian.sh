#!/usr/bin/env bash
# A fresh Debian 12 machine, as a new user meets it: a minimal root made with
# debootstrap --variant=minbase, nothing installed but the README's
# prerequisite line and git, a clean clone of the committed tree, then the
# shell blocks of the README's set-up section exactly as written: the two
# workflow commands, and the Python package's install into a virtual
# environment. One root serves every step; the wall time of each is reported.
#
# Needs root (debootstrap, chroot, mounts). QMEVO_DEBIAN_MIRROR overrides the
# mirror, which is otherwise the one apt is configured with.
# QMEVO_DEBIAN_ROOT_TO=DIR: a copy of the minimal root, as debootstrap made it
# and before anything is installed, is left in DIR/root for
# .ci/debian_packages.sh (QMEVO_DEBIAN_ROOT_FROM), with DIR/ready once whole,
# or DIR/failed when this script ends without one.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
share=${QMEVO_DEBIAN_ROOT_TO:-}
# Tells a waiting .ci/debian_packages.sh that no root will come.
share_failed() { [ -z "$share" ] || [ -e "$share/ready" ] || touch "$share/failed"; }
trap share_failed EXIT
[ "$(id -u)" = 0 ] || { echo "fresh_debian: needs root (debootstrap, chroot)"; exit 1; }
command -v debootstrap >/dev/null || { echo "fresh_debian: debootstrap is missing: bash .ci/run installs it (.ci/packages)"; exit 1; }

. .ci/debian_mirror.sh

# The README's set-up section: its shell blocks, in order.
section=$(awk '/^## Set-up on a fresh machine/ { on = 1; next } on && /^## / { exit } on' README.md)
mapfile -t blocks < <(printf '%s\n' "$section" | awk '
  /^```sh/ { on = 1; text = ""; next }
  on && /^```/ { on = 0; gsub(/\n/, "\\n", text); print text; next }
  on { text = text $0 "\n" }')
[ ${#blocks[@]} -ge 2 ] || { echo "fresh_debian: the README's set-up section has no prerequisite and command blocks"; exit 1; }
block() { printf '%b' "${blocks[$1]}"; }
prerequisites=$(block 0)
commands=$(block 1)
grep -q '^\(sudo \)\?apt-get install ' <<<"$prerequisites" || { echo "fresh_debian: no apt-get install line first"; exit 1; }
for preset in example test; do
  grep -q "^cmake --workflow --preset $preset\b" <<<"$commands" ||
    { echo "fresh_debian: the README's commands lack 'cmake --workflow --preset $preset'"; exit 1; }
done
package=""
[ ${#blocks[@]} -ge 3 ] && package=$(block 2)

work=$(mktemp -d /var/tmp/qmevo-fresh.XXXXXX)
root="$work/root"
mounted=()
cleanup() {
  local i
  share_failed
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true; done
  # Nothing is removed while anything is still mounted below the root.
  if grep -q " $root/" /proc/mounts; then
    echo "fresh_debian: $root still has mounts; left in place"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mountin() { mkdir -p "$root/$3"; mount -t "$1" "$2" "$root/$3" ${4:+-o "$4"}; mounted+=("$root/$3"); }

declare -A took
timed() {
  local name=$1 t0
  shift
  t0=$(date +%s)
  echo "--- $name"
  "$@"
  took[$name]=$(($(date +%s) - t0))
}

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-4}" \
    /bin/bash -euo pipefail -c "$1"
}
# A block as a user types it, as root: apt-get answers yes on its own.
as_typed() { sed -e 's/^sudo //' -e 's/^apt-get install /apt-get install -y -q /' <<<"$1"; }

make_root() {
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
  if [ -n "$share" ]; then
    cp -a "$root" "$share/root"
    touch "$share/ready"
  fi
  mountin proc proc proc
  mountin sysfs sysfs sys
  mountin devpts devpts dev/pts newinstance,ptmxmode=0666
  mountin tmpfs tmpfs dev/shm
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  echo "minimal Debian 12 from $mirror: $(in_root 'dpkg-query -W -f=. | wc -c') packages"
}
install_prerequisites() {
  echo "$prerequisites"
  in_root "apt-get update -q >/dev/null
$(as_typed "$prerequisites")
apt-get install -y -q git >/dev/null" | grep -E '^(Setting up|E:|W:)' | sed -n '1~25p;$p' || true
  in_root 'command -v g++ cmake ninja git >/dev/null' || { echo "fresh_debian: prerequisites not installed"; exit 1; }
  git clone --quiet --no-hardlinks "$tree" "$root/root/qmevo"
  echo "clean clone of $(git -C "$root/root/qmevo" log -1 --format='%h %s' | cut -c1-80)"
}
run_commands() {
  in_root "cd /root/qmevo
$commands" >"$work/commands.log" 2>&1 || {
    tail -60 "$work/commands.log"
    echo "fresh_debian: the README's two commands failed on a fresh Debian 12 after $(($(date +%s) - total0)) s"
    exit 1
  }
  grep -E 'tests passed|tests failed|Skipped|Not Run|sample.svg' "$work/commands.log" | sed 's/ *\.\.\.\.*\** */ /' | tail -20 || true
}
# pip may not reach an index (PIP_NO_INDEX): the install works offline, as
# the Python package's own step checks on the host when it runs alone.
install_package() {
  echo "$package"
  in_root "cd /root/qmevo
export PIP_NO_INDEX=1
$(as_typed "$package")" >"$work/package.log" 2>&1 || {
    tail -40 "$work/package.log"
    echo "fresh_debian: the README's package install failed on a fresh Debian 12"
    exit 1
  }
  # The environment the README made, used from outside the tree.
  local env
  env=$(grep -o 'python3 -m venv [^#]*' <<<"$package" | awk '{ print $NF }')
  in_root "cd / && $env/bin/python -c 'import qmevo; s = qmevo.FeatureSet.from_arrays([0.0, 2.0], [0.0, 0.0]); \
print(\"installed:\", qmevo.__file__, s.principal_rect().x_length)'"
}

total0=$(date +%s)
timed debootstrap make_root
timed prerequisites install_prerequisites
timed "two README commands" run_commands
if [ -n "$package" ]; then
  timed "Python package install" install_package
fi
summary=""
for k in debootstrap prerequisites "two README commands" "Python package install"; do
  [ -n "${took[$k]:-}" ] && summary+="$k ${took[$k]} s, "
done
echo "fresh Debian 12: passed in $(($(date +%s) - total0)) s (${summary%, })"
