# What the cross toolchain files share: Debian's cross g++ for the triple the
# including file names (QMEVO_CROSS_TRIPLE), its target libraries under
# /usr/<triple>, and what .ci/cross.sh builds for the target from Debian's
# sources (GoogleTest, stb_image) under QMEVO_CROSS_DEPS (its lib/ and
# include/). Tests run through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QMEVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QMEVO_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QMEVO_CROSS_TRIPLE} ${QMEVO_CROSS_DEPS})
# Build tools come from the host; libraries and headers from the target's
# root only, so that no host library is linked by mistake. Packages are
# looked for in both, the roots first: the target's GoogleTest, and the
# header-only nlohmann_json of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
