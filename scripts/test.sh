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
# A new build folder gets Ninja when it is there (it schedules the many test programs' links
# better than make); a folder configured before keeps the generator it has.
configure() {
  dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    set -- -G Ninja "$@"
  fi
  $PRIORITY cmake -S . -B "$dir" "$@"
}
PRIORITY=""
# CI builds keep line tables only (-g1): smaller objects and faster links, and a failure's
# backtrace still names functions, files and lines. A developer's build keeps full -g.
CI_DEBUG=""
[ -n "${CI:-}" ] && CI_DEBUG="-O2 -g1 -DNDEBUG"
# shellcheck disable=SC2086
configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  ${CI_DEBUG:+"-DCMAKE_C_FLAGS_RELWITHDEBINFO=$CI_DEBUG"} \
  ${CI_DEBUG:+"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$CI_DEBUG"} $CMAKE_ARGS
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
# The fuzz build is configured and built beside the suite, at idle priority: the suite's cases
# mostly wait, and a compiler that runs only when no case wants the CPU fills the time they leave
# without slowing any of them. What is left of it when the suite ends runs at normal priority.
FUZZ_SECONDS=${BEAMHOST_FUZZ_SECONDS:-15}
FUZZ_PID=""
if [ "$FUZZ_SECONDS" -gt 0 ] && ls fuzz/*Fuzz.cpp >/dev/null 2>&1; then
  IDLE=""
  chrt --idle 0 true 2>/dev/null && IDLE="chrt --idle 0"
  FUZZ_LOG="$BUILD_DIR/fuzz-build.log"
  # Only the fuzzers: the library and fixtures they link come along, nothing else is needed.
  FUZZERS=$(for f in fuzz/*Fuzz.cpp; do basename "$f" .cpp; done)
  (
    CC=clang CXX=clang++
    export CC CXX
    PRIORITY=$IDLE
    configure "$BUILD_DIR-fuzz" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      ${CI_DEBUG:+"-DCMAKE_C_FLAGS_RELWITHDEBINFO=$CI_DEBUG"} \
      ${CI_DEBUG:+"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$CI_DEBUG"} \
      -DBEAMHOST_FUZZ=ON -DBEAMHOST_BUILD_TESTS=OFF -DBEAMHOST_BUILD_BENCHMARKS=OFF \
      -DBEAMHOST_BUILD_EXAMPLES=OFF -DBEAMHOST_BUILD_TOOLS=OFF -DBEAMHOST_BUILD_GUI=OFF \
      -DBEAMHOST_FUZZ_SECONDS="$FUZZ_SECONDS"
    # shellcheck disable=SC2086
    $PRIORITY cmake --build "$BUILD_DIR-fuzz" -j "$JOBS" --target $FUZZERS
  ) >"$FUZZ_LOG" 2>&1 &
  FUZZ_PID=$!
fi

# CTest's share of the CPU: each core has 4 slots of `cores` (BEAMHOST_CORE_SLOTS in
# tests/CMakeLists.txt), and each case takes the share of a core it uses: a computing case a whole
# core, a waiting one a quarter, the others half. So up to four cases per core run at once, but no
# more computing than the cores can do.
CORE_SLOTS=4
# An absolute path: ctest reads it after changing into the build folder.
RESOURCES="$(cd "$BUILD_DIR" && pwd)/ctest-resources.json"
cores() {
  i=0
  while [ "$i" -lt "$1" ]; do
    [ "$i" -gt 0 ] && printf ','
    printf '{"id":"%s","slots":%s}' "$i" "$CORE_SLOTS"
    i=$((i + 1))
  done
}
printf '{"version":{"major":1,"minor":0},"local":[{"cores":[%s]}]}\n' "$(cores "$JOBS")" >"$RESOURCES"
TEST_TMP=$(mktemp -d "${TMPDIR:-/tmp}/beamhost-ctest-XXXXXX")
SUITE=0
TMPDIR="$TEST_TMP" ctest --test-dir "$BUILD_DIR" --output-on-failure -j $((JOBS * CORE_SLOTS)) \
  --resource-spec-file "$RESOURCES" || SUITE=$?
# The fuzz build is waited for whatever the suite's verdict, so that nothing is left running.
# The idle class yields to every other runnable task, so on a machine that other work keeps busy
# what is left of the fuzz build would hardly move: once the suite is done, its processes leave
# that class, looked for again every few seconds, as the build starts new ones with chrt.
leave_idle() {
  chrt -o -a -p 0 "$1" >/dev/null 2>&1 || true
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do leave_idle "$child"; done
}
# Running, not ended and waiting to be reaped (a test with kill -0 would take that for running).
running() {
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in Z*) return 1 ;; esac
}
FUZZ_BUILT=0
if [ -n "$FUZZ_PID" ]; then
  while running "$FUZZ_PID"; do
    leave_idle "$FUZZ_PID"
    sleep 2
  done
  wait "$FUZZ_PID" || FUZZ_BUILT=$?
  cat "$FUZZ_LOG"
fi
[ "$SUITE" -eq 0 ] || exit "$SUITE"
fail_if_left "$TEST_TMP"
# The installed package alone is enough for a host (CMake package and pkg-config). A sanitizer
# build's library needs the sanitizer runtime in the host too, so its package is not tried.
if grep -Eq '^BEAMHOST_SANITIZE_(ADDRESS|THREAD):BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
  echo "install test skipped: sanitizer build"
else
  BUILD_DIR="$BUILD_DIR" sh scripts/install-test.sh
fi

# The parsers of outside input also get a short, bounded fuzz run in their own clang build.
if [ -n "$FUZZ_PID" ]; then
  [ "$FUZZ_BUILT" -eq 0 ] || exit "$FUZZ_BUILT"
  FUZZ_TMP=$(mktemp -d "${TMPDIR:-/tmp}/beamhost-fuzz-XXXXXX")
  TMPDIR="$FUZZ_TMP" ctest --test-dir "$BUILD_DIR-fuzz" --output-on-failure -j "$JOBS" -R '\.bounded$'
  fail_if_left "$FUZZ_TMP"
fi
