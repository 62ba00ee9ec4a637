#!/bin/sh
# Installs what is missing, configures, builds and runs the whole test suite.
#   BUILD_DIR      build folder (default: build)
#   CMAKE_ARGS     extra configure arguments, e.g. -DBEAMHOST_SANITIZE_ADDRESS=ON
#   BEAMHOST_FUZZ_SECONDS  length of each bounded fuzz run (default 30; 0 skips the fuzz build)
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/check-layers.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo $CMAKE_ARGS
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
# The installed package alone is enough for a host (CMake package and pkg-config).
BUILD_DIR="$BUILD_DIR" sh scripts/install-test.sh

# The parsers of outside input also get a short, bounded fuzz run in their own clang build.
FUZZ_SECONDS=${BEAMHOST_FUZZ_SECONDS:-30}
if [ "$FUZZ_SECONDS" -gt 0 ] && ls fuzz/*Fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBEAMHOST_FUZZ=ON -DBEAMHOST_BUILD_TESTS=OFF -DBEAMHOST_BUILD_BENCHMARKS=OFF \
    -DBEAMHOST_BUILD_EXAMPLES=OFF -DBEAMHOST_BUILD_TOOLS=OFF -DBEAMHOST_FUZZ_SECONDS="$FUZZ_SECONDS"
  cmake --build "$BUILD_DIR-fuzz" -j "$JOBS" --target all
  ctest --test-dir "$BUILD_DIR-fuzz" --output-on-failure -j "$JOBS" -R '\.bounded$'
fi
