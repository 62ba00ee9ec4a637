# Compiler warnings and the floating-point rules of the project's targets (interface targets that
# the library's targets pass on to everything built in this tree, never to installed hosts).
add_library(beamhost_warnings INTERFACE)
target_compile_options(beamhost_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall -Wextra -Wpedantic -Wno-unused-parameter>)

# The numeric routines fix where single and double precision are used: no fused
# multiply-add contraction and no fast-math, so results match on every platform.
add_library(beamhost_floating_point INTERFACE)
target_compile_options(beamhost_floating_point INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-ffp-contract=off -fno-fast-math>)
