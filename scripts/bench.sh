#!/usr/bin/env bash
# Builds the benchmarks (dev preset), runs every one of them or those named,
# and prints one table: benchmark, figure, target, measured (median and
# spread), met.
#
#   scripts/bench.sh                          # all benchmarks
#   scripts/bench.sh kr_retrieve_bench ...    # only these
#
# Each benchmark prints its own figures and targets as lines
# "figure | <benchmark> | <figure> | <target> | <median> | <spread> | <met>";
# this script only collects them, so no list of targets is kept here. What a
# benchmark needs is started for it: the PostgreSQL test cluster for
# kr_pg_store_bench; the shell benchmarks, which bind the shell's fixed ports
# and start Xvfb, run in a private network namespace where one can be made
# (else they take the ports lock). Disk-bound benchmarks report their figures
# on tmpfs and run once more on disk, for information.
#
# Logs go to build/dev/bench-logs/. The exit status is 0 when every benchmark
# ran and no check failed (a missed target is a "no" in the table, not a
# failure of the run).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

jobs="${ONDRIK_JOBS:-4}"
per_bench_timeout="${ONDRIK_BENCH_TIMEOUT:-1800}"
logs="$root/build/dev/bench-logs"

all=()
for folder in bench/*/; do
  name="$(basename "$folder")"
  [ "$name" = common ] && continue
  all+=("$name")
done
if [ "$#" -gt 0 ]; then
  names=("$@")
  for name in "${names[@]}"; do
    if [ ! -d "bench/$name" ] || [ "$name" = common ]; then
      echo "bench.sh: no benchmark $name (have: ${all[*]})" >&2
      exit 2
    fi
  done
else
  names=("${all[@]}")
fi

cmake --preset dev >/dev/null || exit 1
cmake --build --preset dev -j "$jobs" --target "${names[@]}" || exit 1
mkdir -p "$logs"

pg_state=""
cleanup() {
  if [ -n "$pg_state" ]; then
    modules/knowledge/store/tests/pg/pg_test_cluster.sh stop "$pg_state" >/dev/null 2>&1 || true
    rm -rf "$pg_state"
  fi
}
trap cleanup EXIT

# Runs the command in a private network namespace with loopback up when the
# machine lets us make one; else under the lock that the tests binding the
# shell's fixed ports share.
isolated() {
  if unshare --net --map-root-user true 2>/dev/null; then
    unshare --net --map-root-user sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  elif [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    flock /tmp/ondrik-ports.lock "$@"
  fi
}

# run_one NAME LOG ARGS...: runs the benchmark binary; its status is returned.
run_one() {
  local name="$1" log="$2"
  shift 2
  local program="build/dev/bench/$name/$name"
  case "$name" in
    shell_*) isolated timeout "$per_bench_timeout" "$program" "$@" >"$log" 2>&1 ;;
    *) timeout "$per_bench_timeout" "$program" "$@" >"$log" 2>&1 ;;
  esac
}

failed=0
rows=()
collect() {
  local name="$1" log="$2" status="$3"
  local lines
  # Google Benchmark's console colours may precede a line: they are dropped.
  lines="$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep '^figure | ' | sed 's/^figure | //')"
  if [ -n "$lines" ]; then
    while IFS= read -r line; do rows+=("$line"); done <<<"$lines"
  fi
  if grep -q '| FAILED$' <<<"$lines"; then failed=1; fi
  if [ "$status" -ne 0 ] || [ -z "$lines" ]; then
    rows+=("$name | run | exit 0 | exit $status | see ${log#"$root"/} | FAILED")
    failed=1
  fi
}

for name in "${names[@]}"; do
  echo "[bench] $name" >&2
  args=()
  disk_info=0
  case "$name" in
    kr_pg_store_bench)
      if [ -z "$pg_state" ]; then
        pg_state="$(mktemp -d "${TMPDIR:-/tmp}/ondrik-bench-pg.XXXXXX")"
        modules/knowledge/store/tests/pg/pg_test_cluster.sh start "$pg_state" >&2 || {
          rows+=("$name | run | cluster | no cluster | PostgreSQL test cluster did not start | FAILED")
          failed=1
          continue
        }
      fi
      args=("--dsn=$(cat "$pg_state/dsn")")
      ;;
    kr_store_bench | kr_queue_bench | kr_ingest_bench)
      args=(--tmpfs)
      disk_info=1
      ;;
  esac
  log="$logs/$name.log"
  run_one "$name" "$log" "${args[@]}"
  collect "$name" "$log" "$?"
  if [ "$disk_info" = 1 ]; then
    log="$logs/$name.disk.log"
    ONDRIK_BENCH_INFO_SUFFIX=" (disk)" run_one "$name" "$log"
    collect "$name" "$log" "$?"
  fi
done

{
  echo "benchmark | figure | target | measured | spread | met"
  echo "--- | --- | --- | --- | --- | ---"
  for row in "${rows[@]}"; do echo "$row"; done
} | column -t -s '|' -o '|'
exit "$failed"
