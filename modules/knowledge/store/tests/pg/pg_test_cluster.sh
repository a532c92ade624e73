#!/bin/sh
# A throw-away PostgreSQL cluster for the store's tests.
#
#   pg_test_cluster.sh start STATE_DIR   initdb into a fresh folder under the
#                                        temporary folder, start the server on
#                                        127.0.0.1 on a free port, write
#                                        STATE_DIR/dsn (without dbname) and
#                                        STATE_DIR/cluster_dir
#   pg_test_cluster.sh stop STATE_DIR    stop it and remove its folder
#
# PostgreSQL refuses to run as root: as root, the cluster belongs to the
# "postgres" user and its programs run through runuser. A cluster left by an
# aborted run is stopped before a new one starts.
set -eu

command=${1:?start or stop}
state=${2:?state folder}
bindir=$(pg_config --bindir)

as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  [ -f "$state/cluster_dir" ] || return 0
  dir=$(cat "$state/cluster_dir")
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" stop -m fast -w >/dev/null 2>&1 || true
  fi
  case "$dir" in
    */kr_pg_cluster.*) rm -rf "$dir" ;;
  esac
  rm -f "$state/cluster_dir" "$state/dsn" "$state/pid"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

case "$command" in
  start)
    mkdir -p "$state"
    stop_cluster
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kr_pg_cluster.XXXXXX")
    chmod 700 "$dir"
    if [ "$(id -u)" = 0 ]; then chown postgres: "$dir"; fi
    echo "$dir" >"$state/cluster_dir"
    password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    (umask 077; printf '%s\n' "$password" >"$dir/pwfile")
    if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/pwfile"; fi
    as_owner "$bindir/initdb" -D "$dir/data" -U kr_admin --pwfile="$dir/pwfile" -E UTF8 \
      --locale=C.UTF-8 --auth-local=scram-sha-256 --auth-host=scram-sha-256 -N \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pwfile"
    port=$(free_port)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$dir -c fsync=off -c max_connections=200 -c max_wal_size=96MB -c min_wal_size=32MB" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    (umask 077; printf 'host=127.0.0.1 port=%s user=kr_admin password=%s sslmode=disable' \
      "$port" "$password" >"$state/dsn")
    head -n 1 "$dir/data/postmaster.pid" >"$state/pid"
    echo "PostgreSQL test cluster on 127.0.0.1:$port"
    ;;
  stop)
    stop_cluster
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
