# Compiler warnings and the floating-point rules every target of the project is built with.
add_library(beamhost_warnings INTERFACE)
target_compile_options(beamhost_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra -Wpedantic -Wno-unused-parameter>)

# The numeric routines fix where single and double precision are used: no fused
# multiply-add contraction and no fast-math, so results match on every platform.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-ffp-contract=off>
                    $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-fno-fast-math>)
