#!/bin/sh
# Installs the Debian packages that building and testing need; does nothing when all are there.
set -e
PACKAGES="build-essential cmake ninja-build lld pkg-config git
  protobuf-compiler libprotobuf-dev
  libopencv-dev libcurl4-openssl-dev libjpeg62-turbo-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libeigen3-dev libboost-thread-dev libboost-chrono-dev
  qtbase5-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 util-linux procps python3-pyftpdlib
  xvfb xauth"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
