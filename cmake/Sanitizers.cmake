# Sanitizer builds: address+undefined, or thread (they cannot be combined); the fuzz build
# instruments the library for coverage. The flags live on the interface target beamhost_sanitizers,
# which the library's targets pass on to everything built in this tree (never to installed hosts).
if(BEAMHOST_SANITIZE_ADDRESS AND BEAMHOST_SANITIZE_THREAD)
  message(FATAL_ERROR "BEAMHOST_SANITIZE_ADDRESS and BEAMHOST_SANITIZE_THREAD exclude each other")
endif()
add_library(beamhost_sanitizers INTERFACE)
if(BEAMHOST_SANITIZE_ADDRESS)
  target_compile_options(beamhost_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(beamhost_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(BEAMHOST_SANITIZE_THREAD)
  target_compile_options(beamhost_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(beamhost_sanitizers INTERFACE -fsanitize=thread)
endif()
if(BEAMHOST_FUZZ)
  # Instrument the whole library for coverage, so the fuzzers see its branches, not only their own.
  target_compile_options(beamhost_sanitizers INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(beamhost_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
