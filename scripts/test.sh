#!/bin/sh
# Installs what is missing, configures, builds and runs the whole test suite.
#   BUILD_DIR      build folder (default: build)
#   CMAKE_ARGS     extra configure arguments, e.g. -DBEAMHOST_SANITIZE_ADDRESS=ON
#   BEAMHOST_FUZZ_SECONDS  length of each bounded fuzz run (default 15; 0 skips the fuzz build)
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/check-layers.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo $CMAKE_ARGS
cmake --build "$BUILD_DIR" -j "$JOBS"
# Tests leave nothing behind: they run with a temporary root of their own, which must be empty
# afterwards.
fail_if_left() {
  if [ -n "$(ls -A "$1")" ]; then
    echo "A run left files in its temporary root $1:" >&2
    ls -A "$1" | head -20 >&2
    exit 1
  fi
  rmdir "$1"
}
TEST_TMP=$(mktemp -d "${TMPDIR:-/tmp}/beamhost-ctest-XXXXXX")
TMPDIR="$TEST_TMP" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
fail_if_left "$TEST_TMP"
# The installed package alone is enough for a host (CMake package and pkg-config). A sanitizer
# build's library needs the sanitizer runtime in the host too, so its package is not tried.
if grep -Eq '^BEAMHOST_SANITIZE_(ADDRESS|THREAD):BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
  echo "install test skipped: sanitizer build"
else
  BUILD_DIR="$BUILD_DIR" sh scripts/install-test.sh
fi

# The parsers of outside input also get a short, bounded fuzz run in their own clang build.
FUZZ_SECONDS=${BEAMHOST_FUZZ_SECONDS:-15}
if [ "$FUZZ_SECONDS" -gt 0 ] && ls fuzz/*Fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBEAMHOST_FUZZ=ON -DBEAMHOST_BUILD_TESTS=OFF -DBEAMHOST_BUILD_BENCHMARKS=OFF \
    -DBEAMHOST_BUILD_EXAMPLES=OFF -DBEAMHOST_BUILD_TOOLS=OFF -DBEAMHOST_BUILD_GUI=OFF \
    -DBEAMHOST_FUZZ_SECONDS="$FUZZ_SECONDS"
  cmake --build "$BUILD_DIR-fuzz" -j "$JOBS" --target all
  FUZZ_TMP=$(mktemp -d "${TMPDIR:-/tmp}/beamhost-fuzz-XXXXXX")
  TMPDIR="$FUZZ_TMP" ctest --test-dir "$BUILD_DIR-fuzz" --output-on-failure -j "$JOBS" -R '\.bounded$'
  fail_if_left "$FUZZ_TMP"
fi
