#!/bin/sh
# Runs one test process in a fresh network namespace with only the loopback device up, where the
# limited broadcast address and the multicast range are routed to loopback. Nothing it sends can
# leave the machine; if the namespace cannot be made, the test does not run at all. Both routes
# name 127.0.0.1 as source: without it a broadcast leaves from 0.0.0.0 and a reply to its sender
# could not be addressed.
set -e
# Sanitizer builds: the known reports that lie inside Debian's libraries are suppressed, the thread
# checker's in thread builds and the leak checker's in address builds (other builds ignore both).
HERE=$(cd "$(dirname "$0")" && pwd)
TSAN_OPTIONS="suppressions=$HERE/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
LSAN_OPTIONS="suppressions=$HERE/lsan.supp${LSAN_OPTIONS:+ $LSAN_OPTIONS}"
export TSAN_OPTIONS LSAN_OPTIONS
exec unshare --map-root-user --net sh -c '
  ip link set lo up &&
  ip route add 255.255.255.255 dev lo table local src 127.0.0.1 &&
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1 &&
  exec "$@"' netns-run "$@"
