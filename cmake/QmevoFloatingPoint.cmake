# Results must be the same bits on every processor, which holds only where
# each double operation is rounded once to binary64. 32-bit x86 computes in
# the x87 unit's 80-bit registers by default and rounds a second time when a
# value is stored: a product, a quotient or a parsed decimal can then end one
# ulp away from every other machine. Refuse such a build at configure time,
# for both languages, rather than let it give other answers.
include(CheckCSourceCompiles)
include(CheckCXXSourceCompiles)

set(QMEVO_FP_PROBE [=[
#include <float.h>
#if (defined(__i386__) || defined(_M_IX86)) && !defined(__SSE2_MATH__) && !(defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#error "32-bit x86 with x87 math"
#endif
/* 0: each type in its own precision; 1: float in double, harmless, since a
   double rounding from double to float is exact for + - * / and sqrt. */
#if !defined(FLT_EVAL_METHOD) || (FLT_EVAL_METHOD != 0 && FLT_EVAL_METHOD != 1)
#error "doubles are evaluated in excess precision"
#endif
int main(void) { return 0; }
]=])

# Checked on every configure, so that a build folder whose flags were fixed
# passes without being wiped.
unset(QMEVO_C_DOUBLES_ROUND_ONCE CACHE)
unset(QMEVO_CXX_DOUBLES_ROUND_ONCE CACHE)
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles("${QMEVO_FP_PROBE}" QMEVO_C_DOUBLES_ROUND_ONCE)
check_cxx_source_compiles("${QMEVO_FP_PROBE}" QMEVO_CXX_DOUBLES_ROUND_ONCE)
unset(CMAKE_REQUIRED_QUIET)
if(NOT QMEVO_C_DOUBLES_ROUND_ONCE OR NOT QMEVO_CXX_DOUBLES_ROUND_ONCE)
  message(FATAL_ERROR
    "qmevo_synth needs double arithmetic rounded once to binary64 (FLT_EVAL_METHOD 0 or 1), "
    "and this compiler evaluates doubles in excess precision (on 32-bit x86: x87 math). "
    "Build for SSE2 math instead: -DCMAKE_C_FLAGS='-msse2 -mfpmath=sse' "
    "-DCMAKE_CXX_FLAGS='-msse2 -mfpmath=sse', or use cmake/toolchains/i686-linux-gnu.cmake.")
endif()
