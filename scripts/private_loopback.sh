#!/usr/bin/env bash
# Runs a command in a network namespace of its own, whose only interface is
# a loopback of its own. The tests that need the fixed ports of the product
# (the shell HTTP server's 18599, the console's 5199, the worker's 8086) run
# under it, so a shell the user is running (scripts/run.sh) or the test run
# of a second checkout holding those ports on the machine's loopback does not
# make them fail, and they never reach that shell.
#
#   private_loopback.sh COMMAND [ARGUMENT]...   run COMMAND in the namespace
#   private_loopback.sh --check                 exit 0 when the machine allows it
#
# The namespace comes from unshare: as root a network namespace alone; as any
# other user a user namespace too (as root inside it, to bring the loopback
# up), in which a second user namespace maps the user back to their own ids,
# so the command runs as the user it was started by. Where the machine allows
# neither (no unshare or ip, or user namespaces turned off), or where
# ONDRIK_PRIVATE_LOOPBACK=off asks for it (to try this path), the command runs
# on the machine's own loopback on three ports that were free a moment ago:
# ONDRIK_TEST_PORTS names them ("shell=N,console=N,worker=N"), which the test
# builds of the shell, its tests and the UI's tests follow in place of 18599,
# 5199 and 8086. A note on standard error says so.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGUMENT]... | --check" >&2
  exit 2
fi

uid="$(id -u)"
gid="$(id -g)"

# The unshare command line that gives a fresh network namespace, as an array.
namespace=()
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  if [ "$uid" -eq 0 ]; then
    namespace=(unshare --net)
  else
    namespace=(unshare --user --map-root-user --net)
  fi
fi

# Brings the namespace's loopback up, then runs "$@" (as the calling user's
# ids when $1 is "--as" UID GID).
inside='
ip link set lo up || exit 125
if [ "$1" = --as ]; then
  uid="$2"; gid="$3"; shift 3
  exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"
fi
exec "$@"'

works() {
  [ "${#namespace[@]}" -gt 0 ] || return 1
  if [ "$uid" -eq 0 ]; then
    "${namespace[@]}" sh -c "$inside" private_loopback true >/dev/null 2>&1
  else
    "${namespace[@]}" sh -c "$inside" private_loopback --as "$uid" "$gid" true >/dev/null 2>&1
  fi
}

# Prints "shell=N,console=N,worker=N": three ports of 127.0.0.1 the system
# handed out for port 0, all bound at once (so they differ) and released
# just before the command binds them itself.
free_ports() {
  python3 -c '
import socket
held = []
for _ in range(3):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print("shell=%d,console=%d,worker=%d" % tuple(s.getsockname()[1] for s in held))
'
}

forced_off=0
[ "${ONDRIK_PRIVATE_LOOPBACK:-}" = off ] && forced_off=1

if [ "$1" = "--check" ]; then
  [ "$forced_off" -eq 0 ] || exit 1
  works
  exit
fi

if [ "$forced_off" -eq 1 ] || ! works; then
  if ! ports="$(free_ports)"; then
    echo "[private-loopback] no network namespace of our own here, and no free loopback ports could be picked (python3 is needed)" >&2
    exit 125
  fi
  if [ "$forced_off" -eq 1 ]; then
    reason="ONDRIK_PRIVATE_LOOPBACK=off"
  else
    reason="no network namespace of our own here"
  fi
  echo "[private-loopback] $reason; running on the machine's loopback with ONDRIK_TEST_PORTS=$ports" >&2
  export ONDRIK_TEST_PORTS="$ports"
  exec "$@"
fi
if [ "$uid" -eq 0 ]; then
  exec "${namespace[@]}" sh -c "$inside" private_loopback "$@"
fi
exec "${namespace[@]}" sh -c "$inside" private_loopback --as "$uid" "$gid" "$@"
