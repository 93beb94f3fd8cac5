# cmake [-DEMULATOR=<emulator>] -DTOOL=<tool> -DOUT=<file> [-DGZIP=<gzip>] -P gen_manpage.cmake:
# the tool's manual page, written whole or not at all, so that a failed run
# leaves no page for the install to pick up; with GZIP also OUT.gz, as
# manual pages are installed (-n: the same bytes from the same page).
execute_process(COMMAND ${EMULATOR} ${TOOL} --help-man OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "qmevo-features --help-man failed (${rc}): ${err}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
if(GZIP)
  execute_process(COMMAND ${GZIP} -9nkf ${OUT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GZIP} ${OUT} failed (${rc})")
  endif()
endif()
