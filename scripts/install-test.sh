#!/bin/sh
# Installs a built tree into a temporary prefix, then builds two hosts against the installed
# package alone: the examples with find_package(beamhost), and a small host with
# `pkg-config --cflags --libs beamhost`. Runs both; the example host drives the simulated tracker
# inside a private network namespace. The temporary prefix is removed afterwards.
#   BUILD_DIR  the built tree to install (default: build)
set -e
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/beamhost-install-XXXXXX")
trap 'rm -rf "$PREFIX"' EXIT INT TERM

cmake --install "$BUILD_DIR" --prefix "$PREFIX" >/dev/null
LIBDIR=$(ls -d "$PREFIX"/lib*/pkgconfig | head -n 1 | xargs dirname)

# A host found through the CMake package: the examples, configured on their own.
cmake -S examples -B "$PREFIX/find-package-host" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$PREFIX" >/dev/null
cmake --build "$PREFIX/find-package-host" -j "${JOBS:-2}" >/dev/null

# A host found through pkg-config.
FLAGS=$(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --cflags --libs beamhost)
# shellcheck disable=SC2086
${CXX:-c++} -std=c++17 tests/install/PkgConfigHost.cpp -o "$PREFIX/pkg-config-host" $FLAGS \
  -Wl,-rpath,"$LIBDIR"
mkdir -p "$PREFIX/run"
"$PREFIX/pkg-config-host" "$PREFIX/run"

# The find_package host against the simulated tracker; it writes its log into the current folder.
cd "$PREFIX/run"
"$ROOT/tests/support/netns-run.sh" "$PREFIX/find-package-host/ConnectHomePoint" \
  --simulator "$BUILD_DIR/tools/tracker_sim/tracker_sim" >"$PREFIX/run/host.out" 2>&1 || {
  cat "$PREFIX/run/host.out"
  echo "install test: the installed host failed against the simulated tracker"
  exit 1
}
tail -n 1 "$PREFIX/run/host.out"
# The camera example against the simulated tracker of model 80 with its camera.
"$ROOT/tests/support/netns-run.sh" "$PREFIX/find-package-host/CameraHost" \
  --simulator "$BUILD_DIR/tools/tracker_sim/tracker_sim" --seconds 1 >"$PREFIX/run/camera.out" 2>&1 || {
  cat "$PREFIX/run/camera.out"
  echo "install test: the installed camera host failed against the simulated tracker"
  exit 1
}
tail -n 1 "$PREFIX/run/camera.out"
echo "install test: the hosts built against the installed package and ran"
