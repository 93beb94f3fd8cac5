# Streaming: the first file's result is out while the second is still being
# read (here a FIFO that is fed only once the first line is seen).
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
find_program(MKFIFO mkfifo)
find_program(SH sh)
if(NOT MKFIFO OR NOT SH)
  message(STATUS "SKIPPED: no mkfifo or sh to feed a second input late")
  return()
endif()
fresh_work()
file(COPY_FILE ${DIR}/good.csv ${WORK}/in.csv)
execute_process(
  COMMAND ${SH} -c [=[
w=$1; shift
rm -f "$w/slow.csv"; mkfifo "$w/slow.csv"
"$@" --json "$w/in.csv" "$w/slow.csv" > "$w/stream.out" &
pid=$!
i=0
while [ ! -s "$w/stream.out" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
early=$(wc -l < "$w/stream.out")
cat "$w/in.csv" > "$w/slow.csv"
wait $pid
echo "early=$early rc=$?"
]=] sh ${WORK} ${TOOL_LAUNCHER} ${TOOL}
  INPUT_FILE /dev/null OUTPUT_VARIABLE streamed ERROR_VARIABLE err)
expect("${streamed}" "early=1 " "the first result before the second input is read")
file(STRINGS ${WORK}/stream.out lines)
list(LENGTH lines n)
if(NOT n EQUAL 2)
  fail("streaming: ${n} lines in the end")
endif()
