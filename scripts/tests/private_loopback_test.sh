#!/usr/bin/env bash
# private_loopback.sh gives its command a loopback of its own: a port held on
# the machine's loopback is free inside and the holder cannot be reached from
# there, the command runs with the caller's user and group ids, and its exit
# status comes back. Exits 77 (skipped) where the machine allows no network
# namespace of our own.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wrapper="$here/../private_loopback.sh"
if ! bash "$wrapper" --check; then
  echo "no network namespace of our own on this machine: skipped"
  exit 77
fi

work="$(mktemp -d -t private_loopback_test.XXXXXX)"
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A listener on the machine's loopback that holds its port until killed.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
while True:
    time.sleep(1)
' "$work/port" &
holder=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"
[ -n "$port" ] || { fail "the holder wrote no port"; exit 1; }

inside="$(bash "$wrapper" python3 -c '
import os, socket, sys
port = int(sys.argv[1])
probe = socket.socket()
reached = probe.connect_ex(("127.0.0.1", port)) == 0
own = socket.socket()
own.bind(("127.0.0.1", port))
own.listen()
client = socket.create_connection(("127.0.0.1", port), timeout=5)
print("reached" if reached else "not-reached", "bound", os.getuid(), os.getgid())
' "$port" 2>&1)"
expected="not-reached bound $(id -u) $(id -g)"
[ "$inside" = "$expected" ] || fail "inside the namespace: \"$inside\", expected \"$expected\""

# The machine's listener is still the one on the port.
python3 -c '
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
' "$port" || fail "the machine's listener on $port is no longer reachable"

bash "$wrapper" sh -c 'exit 3'
status=$?
[ "$status" -eq 3 ] || fail "the command's exit status 3 came back as $status"

[ "$failures" -eq 0 ] && echo "port $port: free in the namespace, held outside; ids and exit status kept"
exit $((failures > 0))
