# A file name with control characters in a message on standard error is
# escaped as the table escapes names (ESC, a newline as \xHH, a backslash
# doubled), so that it cannot move a terminal's cursor or break the line;
# --json keeps the name, JSON-escaped. The rest of the message is the
# reader's, which shows the offending text escaped already.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
fresh_work()
string(ASCII 27 esc)
set(name "${WORK}/red${esc}[31m\nline\\.csv")
file(WRITE "${name}" "x,y\n1,2\n3,bad\n")
run(RC 1 ARGS "${name}")
string(FIND "${err}" "${esc}" at)
if(NOT at EQUAL -1)
  fail("standard error holds an ESC:\n${err}")
endif()
expect("${err}" "^qmevo-features: [^\n]*/red\\\\x1b\\[31m\\\\x0aline\\\\\\\\\\.csv:3:3: y: expected a number, found 'bad'\n$"
       "the refused file's name escaped")
run(RC 1 ARGS --json "${name}")
expect("${out}" "\"error\":\"[^\"]*/red\\\\u001b\\[31m\\\\nline\\\\\\\\\\.csv:3:3: y: expected a number" "the name in the JSON")
expect("${err}" "^qmevo-features: [^\n]*/red\\\\x1b\\[31m\\\\x0aline\\\\\\\\\\.csv:3:3: " "and on standard error")
# A chains file's name, in a message that starts with it.
set(chains "${WORK}/c${esc}.csv")
file(WRITE "${chains}" "x,y\n")
run(RC 1 ARGS --chains "${chains}" ${CMAKE_CURRENT_LIST_DIR}/../../readers/features_xy_le.npy)
expect("${err}" "^qmevo-features: [^\n]*/c\\\\x1b\\.csv: expected a .npy file of chains\n$" "the chains file's name")
message(STATUS "names_escaped_in_messages: as documented")
