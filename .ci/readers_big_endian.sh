#!/usr/bin/env bash
# The .npy reader on a big-endian host: the committed files of known values,
# in both byte orders, read and compared on an emulated s390x (cross g++ from
# Debian's g++-s390x-linux-gnu, run by qemu-user), where a reader that took
# the host's byte order for the file's would misread the '<' files.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
s390x-linux-gnu-g++ -std=c++17 -O2 -static -Wall -Wextra -Werror -Ireaders -Iinclude -Iplatform/include \
  tests/readers/npy_byte_order_check.cpp readers/npy_reader.cpp readers/reader_rules.cpp \
  -o "$out/npy_byte_order_check"
qemu-s390x "$out/npy_byte_order_check" tests/readers
