# The report of a fixture whose counts all differ, exactly: --per-chain --json.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../golden_common.cmake)
fresh_work()
golden(lines.json ARGS --per-chain --json)
