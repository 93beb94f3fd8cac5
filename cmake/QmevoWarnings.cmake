# Warnings and floating-point settings shared by every target of the project.
add_library(qmevo_build_flags INTERFACE)
target_compile_options(qmevo_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-qual
  # No fused multiply-add may change a result, whatever the target or flags.
  -ffp-contract=off
  $<$<BOOL:${QMEVO_WERROR}>:-Werror>)

# What the library itself is compiled with: C++ without exceptions or RTTI,
# so that no exception can cross the C boundary.
add_library(qmevo_library_flags INTERFACE)
target_link_libraries(qmevo_library_flags INTERFACE qmevo_build_flags)
target_compile_options(qmevo_library_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
