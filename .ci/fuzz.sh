#!/usr/bin/env bash
# Bounded fuzzing of the library (clang's libFuzzer under ASan + UBSan):
# operation sequences over several sets with injected failures, checked
# against a model. QMEVO_FUZZ_SECONDS sets the time (default 45).
set -euo pipefail
cd "$(dirname "$0")/.."

# Without clang and its libFuzzer runtime the step fails rather than passing
# unfuzzed (bash .ci/run installs them, .ci/packages).
fuzzer_rt=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -n 1 || true)
if ! command -v clang++ >/dev/null || [ -z "$fuzzer_rt" ]; then
  echo "clang or its libFuzzer runtime is missing: bash .ci/run installs them (.ci/packages)"
  exit 1
fi
echo "fuzzing the operation sequences for ${QMEVO_FUZZ_SECONDS:-45} s and the tool's readers for ${QMEVO_FUZZ_READERS_SECONDS:-20} s, side by side"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
readers=$(mktemp -d)
trap 'rm -rf "$work" "$readers"' EXIT
# The readers' seeds: every data file of theirs, whatever its format (the
# target reads each input as every format of the table).
cp tests/tool/*.csv "$readers/"
find tests/readers -maxdepth 1 -type f ! -name '*.cpp' ! -name '*.sh' -exec cp -t "$readers/" {} +
# Each fuzzer runs on one core; the two together keep a second core busy.
(cd "$work" && ASAN_OPTIONS=allocator_may_return_null=1 "$OLDPWD/build/fuzz/tests/fuzz/fuzz_featureset" \
    -max_total_time="${QMEVO_FUZZ_SECONDS:-45}" -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$OLDPWD/build/" \
    "$work" "$OLDPWD/tests/fuzz/corpus" >"$work.log" 2>&1) &
sequences=$!
(cd "$readers" && ASAN_OPTIONS=allocator_may_return_null=1 "$OLDPWD/build/fuzz/tests/fuzz/fuzz_readers" \
    -max_total_time="${QMEVO_FUZZ_READERS_SECONDS:-20}" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$OLDPWD/build/" "$readers" >"$readers.log" 2>&1) &
files=$!
rc=0
wait "$sequences" || rc=1
wait "$files" || rc=1
echo "operation sequences:"
grep -E '^(stat::|#[0-9]+ +DONE)|ERROR|SUMMARY|check failed' "$work.log" || true
echo "the readers:"
grep -E '^(stat::average|#[0-9]+ +DONE)|ERROR|SUMMARY|check failed' "$readers.log" || true
rm -f "$work.log" "$readers.log"
exit "$rc"
