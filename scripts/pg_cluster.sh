#!/usr/bin/env bash
# A throw-away PostgreSQL server for trying the knowledge runtime's
# PostgreSQL store by hand (kr_sidecar --store postgres): the same cluster
# that the store's tests start (modules/knowledge/store/tests/pg/
# pg_test_cluster.sh: initdb into a fresh temporary folder, a generated
# password, 127.0.0.1 on a free port), with the stand-in "vector" extension
# that scripts/setup.sh installs.
#
#   scripts/pg_cluster.sh [DSN_FILE]
#
# Prints the connection string (database "postgres") once the server runs,
# and writes it to DSN_FILE too when one is given (the file appears whole,
# so a caller can wait for it). Then waits: Ctrl+C (SIGINT), SIGTERM or
# SIGHUP stops the server, removes its folder and DSN_FILE, and exits 0.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
fixture="$root/modules/knowledge/store/tests/pg/pg_test_cluster.sh"
dsn_file="${1:-}"

if ! command -v pg_config >/dev/null 2>&1; then
  echo "[pg] PostgreSQL is not installed; scripts/setup.sh installs it" >&2
  exit 1
fi
control="$(pg_config --sharedir)/extension/vector.control"
if [ ! -f "$control" ]; then
  echo "[pg] the vector extension is not installed ($control); scripts/setup.sh installs it" >&2
  exit 1
fi

state="$(mktemp -d -t ondrik-pg.XXXXXX)"
cleanup() {
  sh "$fixture" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state"
  if [ -n "$dsn_file" ]; then rm -f "$dsn_file"; fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM HUP

sh "$fixture" start "$state" >/dev/null
dsn="$(cat "$state/dsn") dbname=postgres"
if [ -n "$dsn_file" ]; then
  (umask 077; printf '%s\n' "$dsn" >"$dsn_file.tmp")
  mv "$dsn_file.tmp" "$dsn_file"
fi
echo "[pg] PostgreSQL runs; Ctrl+C stops it and removes its files. Connection string:" >&2
printf '%s\n' "$dsn"
while :; do
  sleep 1
done
