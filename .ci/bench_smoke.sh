#!/usr/bin/env bash
# The benchmark programs build and every row of their tables comes out as a
# number. One short round each: no time is judged here, only that each
# measurement ran. Only the benchmarks are built: the tool and the Python
# module of this optimised configuration are the test command's to build.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build build/bench --target qmevo-bench qmevo-csv-bench trig-bench trig-dump

table=$(build/bench/bench/qmevo-bench --sizes=1000 --benchmark_min_time=0.001 --benchmark_repetitions=1 \
  --benchmark_format=csv 2>/dev/null | awk '/^cloud /{t=1} t')
echo "$table"
rows=$(echo "$table" | awk '$1 == "uniform" || $1 == "thin"' | wc -l)
# Columns 5 to 7: ns per feature, the limit's, and the ratio.
bad=$(echo "$table" | awk '($1 == "uniform" || $1 == "thin") && ($5 == "nan" || $6 == "nan" || $7 == "nan")')
if [ "$rows" -eq 0 ] || [ -n "$bad" ]; then
  echo "benchmark rows missing or not measured:"; echo "$bad"
  exit 1
fi

build/bench/bench/qmevo-csv-bench 2 1

# The trigonometry beside the C library's: every row measured.
trig=$(build/bench/bench/trig-bench 3)
echo "$trig"
if [ "$(echo "$trig" | grep -c '^| [a-z].*| [0-9.]* |$')" -lt 9 ] || echo "$trig" | grep -qi 'nan'; then
  echo "trig-bench rows missing or not measured"
  exit 1
fi
