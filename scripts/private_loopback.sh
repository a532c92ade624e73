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
# neither (no unshare or ip, or user namespaces turned off), the command runs
# on the machine's own loopback, with a note on standard error, and then
# needs the ports free.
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

if [ "$1" = "--check" ]; then
  works
  exit
fi

if ! works; then
  echo "[private-loopback] no network namespace of our own here; running on the machine's loopback" >&2
  exec "$@"
fi
if [ "$uid" -eq 0 ]; then
  exec "${namespace[@]}" sh -c "$inside" private_loopback "$@"
fi
exec "${namespace[@]}" sh -c "$inside" private_loopback --as "$uid" "$gid" "$@"
