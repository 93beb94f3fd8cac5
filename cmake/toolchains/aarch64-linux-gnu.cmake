# 64-bit Arm Linux, little-endian: Debian's g++-aarch64-linux-gnu, and tests
# under qemu-user (Debian's qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QMEVO_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
