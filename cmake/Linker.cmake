# The linker of this tree's programs and libraries: lld when the compiler can use it (it links the
# large test programs several times faster than the default one), else the compiler's default.
# BEAMHOST_LINKER names another (`gold`, `bfd`, ...) or, set to `default`, keeps the compiler's own.
# The choice stays in this build: the installed package passes no linker on to its hosts.
include(CheckLinkerFlag)
set(BEAMHOST_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: lld when found; default: the compiler's)")
set(beamhost_linker "${BEAMHOST_LINKER}")
if(beamhost_linker STREQUAL "")
  set(beamhost_linker lld)
endif()
if(NOT beamhost_linker STREQUAL "default")
  # The check is cached per linker name, so a changed BEAMHOST_LINKER is checked again.
  string(MAKE_C_IDENTIFIER "BEAMHOST_LINKER_${beamhost_linker}_WORKS" beamhost_linker_check)
  check_linker_flag(CXX "-fuse-ld=${beamhost_linker}" ${beamhost_linker_check})
  if(${beamhost_linker_check})
    foreach(kind EXE SHARED MODULE)
      string(APPEND CMAKE_${kind}_LINKER_FLAGS " -fuse-ld=${beamhost_linker}")
    endforeach()
  elseif(NOT BEAMHOST_LINKER STREQUAL "")
    message(WARNING "BEAMHOST_LINKER=${BEAMHOST_LINKER} does not link here; using the compiler's default linker")
  endif()
endif()
