#!/bin/sh
# The tool on a file cut short while it reads it must exit 1 with a message
# that the file changed while it was read; a mapped file dies of SIGBUS here
# (exit 135, no message).
#   sh truncated_while_read.sh SCRATCH_FOLDER [LAUNCHER...] TOOL
set -u
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
live=$work/live.csv
# About 200 MB: it takes the tool a good part of a second to read.
printf 'x,y,angle,weight,magnitude,flag\n' > "$live"
yes '1234.5678,2345.6789,0,1,1,1' | head -n 7000000 >> "$live"

"$@" "$live" > "$work/out" 2> "$work/err" &
pid=$!
# Cut the file once the tool has it open or mapped (and has taken its size).
tries=0
until { ls -l "/proc/$pid/fd"; cat "/proc/$pid/maps"; } 2>/dev/null | grep -q 'live\.csv'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 500 ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.01
done
sleep 0.05
: > "$live"
wait "$pid"
rc=$?
err=$(cat "$work/err")
rm -rf "$work"
if [ "$rc" -ne 1 ]; then
  echo "expected exit code 1, got $rc: $err" >&2
  exit 1
fi
case "$err" in
  *"live.csv: changed while it was read"*) ;;
  *) echo "expected 'changed while it was read', got: $err" >&2; exit 1 ;;
esac
echo "ok: $err"
