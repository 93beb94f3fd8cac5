# Fails when the library's own code defines writable data (.data or .bss
# symbols). OBJECTS lists the library's object files, separated by '|': only
# what they define is judged, not what the C runtime's start files or an
# instrumentation runtime (libgcov, say) link into the shared object.
find_program(NM nm REQUIRED)
string(REPLACE "|" ";" objects "${OBJECTS}")
if(NOT objects)
  message(FATAL_ERROR "no object files given")
endif()
set(found "")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} --defined-only --format=posix ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ([bBdD]) ")
      set(name "${CMAKE_MATCH_1}")
      # What instrumentation adds to the objects is not the library's state:
      # sanitizer descriptors and counters, the typeinfo of function types
      # that UBSan checks calls against (the library itself has no RTTI),
      # unnamed descriptors, and coverage and profile counters.
      if(NOT name MATCHES
         "^(__asan|___asan|__ubsan|__tsan|__sancov|__unnamed_|__gcov|__llvm_gcov|__llvm_prf|__profc_|__profd_|_ZTIF|_ZTSF|_ZTIPF|_ZTSPF|\\.L)")
        get_filename_component(file "${object}" NAME)
        list(APPEND found "${name} (${file})")
      endif()
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "writable data in the library's code: ${found}")
endif()
list(LENGTH objects n)
message(STATUS "${n} object files: no writable data of their own")
