#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose loopback can throttle chosen ports
# (traffic control, htb), so that a test can keep a socket's send buffer full: on an ordinary
# loopback a UDP send never finds it full. The command finds the throttled class in
# VELLOMIR_THROTTLE_CLASS and steers a port into it itself. Skips (77) where no such namespace
# can be made.
set -u
if [[ -z "${VELLOMIR_IN_NETNS:-}" ]]; then
  if ! command -v unshare >/dev/null || ! command -v tc >/dev/null || ! command -v ip >/dev/null; then
    echo "unshare, ip or tc is missing: no throttled loopback"
    exit 77
  fi
  if ! unshare -n true 2>/dev/null; then
    echo "no network namespace can be made here (needs root)"
    exit 77
  fi
  exec unshare -n env VELLOMIR_IN_NETNS=1 "$0" "$@"
fi
set -e
ip link set lo up
if ! tc qdisc add dev lo root handle 1: htb default 10 2>/dev/null; then
  echo "the kernel has no htb queueing: no throttled loopback"
  exit 77
fi
tc class add dev lo parent 1: classid 1:10 htb rate 10gbit 2>/dev/null
tc class add dev lo parent 1: classid 1:20 htb rate 256kbit 2>/dev/null
export VELLOMIR_THROTTLE_CLASS=1:20
exec "$@"
