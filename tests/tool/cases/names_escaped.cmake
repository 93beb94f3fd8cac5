# A file name with control characters: the table writes them escaped (a name
# must not move a terminal's cursor or break the table's lines), and --json
# as JSON escapes, the same name in both.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
string(ASCII 27 esc)
set(name "${WORK}/red${esc}[31m\nline\\.csv")
file(READ ${DIR}/good.csv good)
file(WRITE "${name}" "${good}")
run(RC 0 ARGS "${name}")
string(FIND "${out}" "${esc}" at)
if(NOT at EQUAL -1)
  fail("the table holds an ESC:\n${out}")
endif()
expect("${out}" "from [^\n]*/red\\\\x1b\\[31m\\\\x0aline\\\\\\\\\\.csv; " "the name escaped in the table")
run(RC 0 ARGS --json "${name}")
expect("${out}" "^{\"source\":\"[^\"]*/red\\\\u001b\\[31m\\\\nline\\\\\\\\\\.csv\"," "the name escaped in the JSON")
