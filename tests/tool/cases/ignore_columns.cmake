# --ignore-columns: a CSV column or a .npz array of a name the readers do
# not know is refused by default, with a message naming it and the option,
# and skipped with the option, whatever it holds.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)

fresh_work()
file(WRITE ${WORK}/label.csv "x,label,y,score\n1.5,cat,-2,0.9\n3,dog,4,\n")
set(npz ${CMAKE_CURRENT_LIST_DIR}/../../readers/savez_label.npz)
run(RC 1 ARGS ${WORK}/label.csv)
expect("${err}" "label.csv:1:3: expected a column name [(]x, y, angle, weight, magnitude, flag[)], found the column 'label' [(]--ignore-columns, ignore_unknown=True, skips it[)]"
       "CSV refused")
run(RC 1 ARGS ${npz})
expect("${err}" "savez_label.npz: expected the arrays .*; found the member 'label.npy' [(]--ignore-columns, ignore_unknown=True, skips it[)]"
       ".npz refused")
foreach(input ${WORK}/label.csv ${npz})
  run(RC 0 ARGS --ignore-columns --json ${input})
  expect("${out}" "\"features\":2," "${input} read with --ignore-columns")
  expect("${out}" "\"exact\":{\"x\":1.5,\"y\":-2.0,\"width\":1.5,\"height\":6.0}" "${input}: its positions")
endforeach()
message(STATUS "ignore_columns: as documented")
