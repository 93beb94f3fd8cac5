# The picture of a fixture whose counts all differ, exactly: --per-chain --svg-raster-above 1.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../golden_common.cmake)
fresh_work()
golden_picture(picture_raster.svg ARGS --per-chain --svg-raster-above 1)
