# Sourced by the scripts that make a Debian 12 root: sets `mirror` to
# QMEVO_DEBIAN_MIRROR, or else to the mirror apt already uses for bookworm
# (not the security archive), or else to deb.debian.org.
mirror=${QMEVO_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(awk '
    /^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") found = uri }
    /^$/ { uri = "" } END { print found }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
fi
if [ -z "$mirror" ] && [ -e /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
fi
mirror=${mirror:-http://deb.debian.org/debian}
