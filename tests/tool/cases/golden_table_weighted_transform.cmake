# The report of a fixture whose counts all differ, exactly: --per-chain --weighted --scale 2 --rotation 30 --translate 5,-3.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../golden_common.cmake)
fresh_work()
golden(table_weighted_transform.txt ARGS --per-chain --weighted --scale 2 --rotation 30 --translate 5,-3)
