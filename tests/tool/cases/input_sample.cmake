# The bundled sample is read only when asked for, and never with a file.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
run(RC 0 ARGS --json --sample)
string(JSON source GET "${out}" source)
expect("${source}" "^bundled sample$" "--sample")
run(RC 2 ARGS --sample ${DIR}/good.csv)
expect("${err}" "--sample takes the place of input files" "--sample with a file")
