# An output that reaches another output's new file through a chain of
# dangling symbolic links is the same file, followed as the kernel follows
# links: up to 40 of them.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
file(CREATE_LINK new.csv ${WORK}/link40.svg SYMBOLIC)
foreach(k RANGE 39 1 -1)
  math(EXPR next "${k} + 1")
  file(CREATE_LINK link${next}.svg ${WORK}/link${k}.svg SYMBOLIC)
endforeach()
foreach(first 1 20 40)
  run(RC 2 ARGS --svg ${WORK}/link${first}.svg --featurelets ${WORK}/new.csv ${WORK}/in.csv)
  expect("${err}" "is the same file as --svg" "through link${first}.svg")
endforeach()
if(EXISTS ${WORK}/new.csv)
  fail("new.csv was written")
endif()
