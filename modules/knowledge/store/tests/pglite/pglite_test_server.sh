#!/bin/sh
# PGlite (PostgreSQL 17 compiled to WebAssembly, with the real pgvector)
# served over the PostgreSQL wire protocol on loopback, for the store's tests.
#
#   pglite_test_server.sh start STATE_DIR NODE_MODULES   two in-memory servers
#       on free ports of 127.0.0.1: STATE_DIR/port with the vector extension
#       available, STATE_DIR/port_plain without it
#   pglite_test_server.sh stop STATE_DIR
#
# A server that an aborted run left behind is stopped before new ones start.
set -eu

command=${1:?start or stop}
state=${2:?state folder}

stop_servers() {
  for name in pid pid_plain; do
    if [ -f "$state/$name" ]; then
      pid=$(cat "$state/$name")
      if kill -0 "$pid" 2>/dev/null && grep -q pglite "/proc/$pid/cmdline" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
      fi
      rm -f "$state/$name"
    fi
  done
  rm -f "$state/port" "$state/port_plain"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

listening() {
  python3 -c 'import socket,sys; s=socket.socket(); s.settimeout(0.5); sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)' "$1"
}

# start_server SUFFIX EXTRA_ARGS...
start_server() {
  suffix=$1
  shift
  port=$(free_port)
  node "$modules/@electric-sql/pglite-socket/dist/scripts/server.js" -h 127.0.0.1 -p "$port" "$@" \
    >"$state/server$suffix.log" 2>&1 &
  echo $! >"$state/pid$suffix"
  i=0
  until listening "$port"; do
    i=$((i + 1))
    if [ "$i" -gt 300 ] || ! kill -0 "$(cat "$state/pid$suffix")" 2>/dev/null; then
      cat "$state/server$suffix.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$port" >"$state/port$suffix"
}

case "$command" in
  start)
    modules=${3:?node_modules folder}
    mkdir -p "$state"
    stop_servers
    start_server "" -e vector
    start_server _plain
    echo "PGlite test servers on 127.0.0.1:$(cat "$state/port") and :$(cat "$state/port_plain")"
    ;;
  stop)
    stop_servers
    ;;
  *)
    echo "usage: $0 start STATE_DIR NODE_MODULES | stop STATE_DIR" >&2
    exit 2
    ;;
esac
