#!/usr/bin/env bash
# private_loopback.sh, one of its two ways per run:
#
#   private_loopback_test.sh [namespace]   the command gets a loopback of its
#     own: a port held on the machine's loopback is free inside and the
#     holder cannot be reached from there. Exits 77 (skipped) where the
#     machine allows no network namespace of our own.
#   private_loopback_test.sh fallback      without a namespace (none to be
#     had, or ONDRIK_PRIVATE_LOOPBACK=off) the command runs on the machine's
#     loopback with ONDRIK_TEST_PORTS naming three distinct ports that are
#     free, in place of whatever the caller had set.
#
# Either way the command runs with the caller's user and group ids and its
# exit status comes back.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wrapper="$here/../private_loopback.sh"
mode="${1:-namespace}"
case "$mode" in
  namespace | fallback) ;;
  *) echo "usage: $0 [namespace|fallback]" >&2; exit 2 ;;
esac
if [ "$mode" = namespace ] && ! bash "$wrapper" --check; then
  echo "no network namespace of our own on this machine (or ONDRIK_PRIVATE_LOOPBACK=off): skipped"
  exit 77
fi
# The fallback cases set the switch themselves where they want it.
[ "$mode" = fallback ] && unset ONDRIK_PRIVATE_LOOPBACK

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

if [ "$mode" = fallback ]; then
  # What the command sees: the holder's port reached (the machine's own
  # loopback), the ports it was given, whether each is free, and its ids.
  report='
import os, re, socket, sys
reached = socket.socket().connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0
text = os.environ.get("ONDRIK_TEST_PORTS", "")
match = re.fullmatch(r"shell=(\d+),console=(\d+),worker=(\d+)", text)
if not match:
    print("malformed", repr(text))
    sys.exit(0)
ports = [int(p) for p in match.groups()]
free = []
for port in ports:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen()
        free.append(True)
    except OSError:
        free.append(False)
    held = s
distinct = len(set(ports)) == 3 and not set(ports) & {18599, 5199, 8086}
print("reached" if reached else "not-reached",
      "distinct" if distinct else "repeated-or-fixed %s" % ports,
      "free" if all(free) else "taken %s" % ports,
      os.getuid(), os.getgid())
'
  expected="reached distinct free $(id -u) $(id -g)"

  # Forced by the switch, over a caller's own (malformed) override.
  inside="$(ONDRIK_PRIVATE_LOOPBACK=off ONDRIK_TEST_PORTS=bogus bash "$wrapper" python3 -c "$report" "$port" 2>"$work/note")"
  [ "$inside" = "$expected" ] || fail "with ONDRIK_PRIVATE_LOOPBACK=off: \"$inside\", expected \"$expected\""
  grep -q '^\[private-loopback\] ONDRIK_PRIVATE_LOOPBACK=off; running on the machine.s loopback with ONDRIK_TEST_PORTS=shell=' "$work/note" ||
    fail "no note on standard error: $(cat "$work/note")"
  ONDRIK_PRIVATE_LOOPBACK=off bash "$wrapper" --check && fail "--check says yes with ONDRIK_PRIVATE_LOOPBACK=off"

  # No namespace to be had: unshare refuses, as where user namespaces are
  # turned off.
  mkdir "$work/bin"
  printf '#!/bin/sh\necho "unshare: Operation not permitted" >&2\nexit 1\n' >"$work/bin/unshare"
  chmod +x "$work/bin/unshare"
  inside="$(PATH="$work/bin:$PATH" bash "$wrapper" python3 -c "$report" "$port" 2>"$work/note")"
  [ "$inside" = "$expected" ] || fail "where unshare fails: \"$inside\", expected \"$expected\""
  grep -q '^\[private-loopback\] no network namespace of our own here; running on the machine.s loopback with ONDRIK_TEST_PORTS=' "$work/note" ||
    fail "no note on standard error where unshare fails: $(cat "$work/note")"
  PATH="$work/bin:$PATH" bash "$wrapper" --check && fail "--check says yes where unshare fails"

  # Two runs pick their ports afresh.
  first="$(ONDRIK_PRIVATE_LOOPBACK=off bash "$wrapper" sh -c 'echo "$ONDRIK_TEST_PORTS"' 2>/dev/null)"
  second="$(ONDRIK_PRIVATE_LOOPBACK=off bash "$wrapper" sh -c 'echo "$ONDRIK_TEST_PORTS"' 2>/dev/null)"
  [ -n "$first" ] && [ "$first" != "$second" ] || fail "two runs were given \"$first\" and \"$second\""

  ONDRIK_PRIVATE_LOOPBACK=off bash "$wrapper" sh -c 'exit 3' 2>/dev/null
  status=$?
  [ "$status" -eq 3 ] || fail "the command's exit status 3 came back as $status"

  [ "$failures" -eq 0 ] && echo "fallback: free ports in ONDRIK_TEST_PORTS on the machine's loopback; ids and exit status kept"
  exit $((failures > 0))
fi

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
