#!/bin/sh
# Installs what the build needs, builds beamhost with its example host and the simulated tracker,
# then runs the example inside a private network namespace: it starts the simulated tracker on
# 127.0.0.1, connects, homes, points, jogs, prints samples and task results, and disconnects.
# Nothing it sends can leave the machine. Extra arguments go to the example.
# EXAMPLE=CameraHost runs the camera example instead: the simulated tracker of model 80 with its
# simulated camera; it prints the frame rate and the reflectors seen, clicks, switches camera
# modes, runs a multi-SMR measurement and disconnects.
set -e
EXAMPLE=${EXAMPLE:-ConnectHomePoint}
case "$EXAMPLE" in
  ConnectHomePoint|CameraHost) ;;
  *) echo "EXAMPLE must be ConnectHomePoint or CameraHost" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
sh scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target "$EXAMPLE" tracker_sim_program
# The example writes its log file into the current directory.
mkdir -p "$BUILD_DIR/demo"
cd "$BUILD_DIR/demo"
exec "$ROOT/tests/support/netns-run.sh" "$BUILD_DIR/examples/$EXAMPLE" \
  --simulator "$BUILD_DIR/tools/tracker_sim/tracker_sim" "$@"
