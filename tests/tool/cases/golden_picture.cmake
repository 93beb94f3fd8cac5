# The picture of a fixture whose counts all differ, exactly: --per-chain --weighted --svg-angles.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../golden_common.cmake)
fresh_work()
golden_picture(picture.svg ARGS --per-chain --weighted --svg-angles)
