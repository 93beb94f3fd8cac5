# 32-bit x86 Linux: Debian's g++-i686-linux-gnu, with SSE2 math (the x87
# unit's excess precision would change results; the build refuses it).
# The host's processor runs the programs; its kernel loads them through the
# target's dynamic loader with the target's libraries, since qemu-i386 7.2
# hangs on programs that start a std::thread.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QMEVO_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
