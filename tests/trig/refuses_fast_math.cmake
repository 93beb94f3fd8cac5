# cmake -DCXX=<compiler> -DFLAGS=<the build's CXX flags> -DSTD=<17> -DSOURCE=<qmevo_trig.cpp>
#       -P refuses_fast_math.cmake
#
# The trigonometry compiles as it stands, and fails with its own #error under
# -ffast-math and -Ofast: the refusal is the source's, not some other failure.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")  # -msse2 -mfpmath=sse on 32-bit x86
execute_process(COMMAND ${CXX} ${flags} -std=c++${STD} -fsyntax-only ${SOURCE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the plain compile fails, so the test shows nothing:\n${err}")
endif()
foreach(flag -ffast-math -Ofast)
  execute_process(COMMAND ${CXX} ${flags} -std=c++${STD} ${flag} -fsyntax-only ${SOURCE}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "qmevo_trig.cpp compiles with ${flag}")
  endif()
  if(NOT err MATCHES "must not be compiled with -ffast-math")
    message(FATAL_ERROR "qmevo_trig.cpp fails with ${flag}, but not by its own check:\n${err}")
  endif()
endforeach()
message(STATUS "refused -ffast-math and -Ofast")
