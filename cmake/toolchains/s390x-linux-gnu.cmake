# 64-bit IBM Z Linux, big-endian: Debian's g++-s390x-linux-gnu, and tests
# under qemu-user (Debian's qemu-user).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QMEVO_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-s390x -L /usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
