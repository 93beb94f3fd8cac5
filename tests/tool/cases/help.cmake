# --help names every option and the exit codes.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 0 ARGS --help)
foreach(option --sample --quiet --pretty --featurelets --jobs --svg --background --chains --per-chain --weighted)
  expect("${out}" "${option}" "--help")
endforeach()
expect("${out}" "Exit codes: 0 success" "--help")
