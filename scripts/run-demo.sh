#!/bin/sh
# Installs what the build needs, builds beamhost with its example host and the simulated tracker,
# then runs the example inside a private network namespace: it starts the simulated tracker on
# 127.0.0.1, connects, homes, points, jogs, prints samples and task results, and disconnects.
# Nothing it sends can leave the machine. Extra arguments go to the example.
#
# With --legacy as the first argument: a tracker of the older firmware (model 60) instead. The
# simulated legacy tracker writes its parameter files and ORB file into a folder that an FTP
# server (python3-pyftpdlib, users "root" and "veyra", port 21 of the namespace's loopback)
# serves; the example connects over the legacy link, downloads and reads the files, homes, points,
# runs a dynamic measurement and disconnects.
#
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
LEGACY=0
if [ "${1:-}" = "--legacy" ]; then
  LEGACY=1
  shift
fi
sh scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$LEGACY" = 1 ]; then
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target ConnectHomePoint legacy_tracker_sim_program
else
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target "$EXAMPLE" tracker_sim_program
fi
# The example writes its log file into the current directory.
mkdir -p "$BUILD_DIR/demo"
cd "$BUILD_DIR/demo"
if [ "$LEGACY" = 0 ]; then
  exec "$ROOT/tests/support/netns-run.sh" "$BUILD_DIR/examples/$EXAMPLE" \
    --simulator "$BUILD_DIR/tools/tracker_sim/tracker_sim" "$@"
fi

# Legacy run: tracker, FTP server and example in one namespace; both peers stopped by their pids.
rm -rf legacy-ftp legacy-work
mkdir -p legacy-ftp legacy-work
exec "$ROOT/tests/support/netns-run.sh" sh -c '
  root=$1 build=$2
  shift 2
  "$build/tools/legacy_tracker_sim/legacy_tracker_sim" --address 127.0.0.1 --model 60 \
    --serial 4711 --files legacy-ftp > legacy-tracker.out 2>&1 &
  tracker=$!
  FTP_TEST_PASSWORD=bramble /usr/bin/python3 "$root/tests/support/ftp_test_server.py" \
    legacy-ftp 21 legacy-ftp.log > legacy-ftp.out 2>&1 &
  ftp=$!
  ready=0
  for i in $(seq 1 100); do
    if grep -q READY legacy-ftp.out 2>/dev/null && grep -q "simulated legacy tracker" \
        legacy-tracker.out 2>/dev/null; then
      ready=1
      break
    fi
    sleep 0.1
  done
  status=1
  if [ "$ready" = 1 ]; then
    cat legacy-tracker.out
    cd legacy-work
    "$build/examples/ConnectHomePoint" --legacy --address 127.0.0.1 "$@" && status=0 || status=$?
    cd ..
    echo "FTP logins:"
    grep "^USER" legacy-ftp.log || true
  else
    echo "the simulated legacy tracker or the FTP server did not start" >&2
    cat legacy-tracker.out legacy-ftp.out >&2
  fi
  kill "$tracker" "$ftp" 2>/dev/null || true
  wait "$tracker" "$ftp" 2>/dev/null || true
  exit "$status"' run-demo "$ROOT" "$BUILD_DIR" "$@"
