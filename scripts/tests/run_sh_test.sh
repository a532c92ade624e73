#!/usr/bin/env bash
# scripts/run.sh stops cleanly: started on a built tree with no display, it
# brings up the window under its own X server; SIGTERM (and, in a second
# round, SIGINT) to the script then ends the shell, its web processes and the
# X server, leaves no temporary folder behind and exits 0. SIGTERM, SIGINT
# and SIGHUP while the script is still building end the build with all its
# processes, and the script by that signal.
#
#   run_sh_test.sh BUILD_FOLDER
set -uo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD_FOLDER" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
run_sh="$here/../run.sh"

work="$(mktemp -d -t run_sh_test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED ($signal): $*"
  failures=$((failures + 1))
}

# Every process below $1 (its children, theirs, ...), one "pid name" a line.
descendants() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        q = p
        while (q in parent && q != root && q > 1) q = parent[q]
        if (q == root && p != root) print p, name[p]
      }
    }'
}

# True while $1 is a process that has not ended (zombies have ended).
alive() {
  local state
  state="$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != "Z" ]
}

one_round() {
  signal="$1"
  local failed_before=$failures
  local round="$work/$signal"
  mkdir -p "$round/tmp" "$round/home" "$round/run"
  chmod 700 "$round/run"
  # Job control puts the script in a process group of its own, where SIGINT
  # is not ignored as it is for background jobs of a script.
  set -m
  env -u DISPLAY -u WAYLAND_DISPLAY -u SORVI_WORKER_DIR -u QUARN_WORKER_DIR -u VEXA_WORKER_DIR \
    ONDRIK_RUN_BUILD_DIR="$build" TMPDIR="$round/tmp" HOME="$round/home" XDG_RUNTIME_DIR="$round/run" \
    NO_AT_BRIDGE=1 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    bash "$run_sh" >"$round/run.log" 2>&1 &
  local script=$!
  set +m

  local loaded=0
  for _ in $(seq 600); do
    if grep -q '\[webview\] window main loaded' "$round/run.log"; then loaded=1; break; fi
    alive "$script" || break
    sleep 0.1
  done
  if [ "$loaded" != 1 ]; then
    fail "the window did not load; the script's output:"
    cat "$round/run.log"
    kill -KILL -- "-$script" 2>/dev/null
    return
  fi

  local processes
  processes="$(descendants "$script")"
  for expected in xvfb-run Xvfb quarn_desktop; do
    grep -q " $expected\$" <<<"$processes" || fail "no $expected among the script's processes: $processes"
  done
  local display x_pid
  read -r x_pid display < <(ps -o pid=,args= -C Xvfb | awk -v auth="$round/tmp" 'index($0, auth) { print $1, $3 }' | head -n1) || true

  kill "-$signal" "$script"
  local status=""
  for _ in $(seq 300); do
    if ! alive "$script"; then
      wait "$script"
      status=$?
      break
    fi
    sleep 0.1
  done
  if [ -z "$status" ]; then
    fail "run.sh still runs 30 s after SIG$signal"
    kill -KILL "$script" 2>/dev/null
  fi
  [ "${status:-0}" -eq 0 ] || fail "run.sh exited $status after SIG$signal; its output:$(echo; cat "$round/run.log")"

  while read -r pid name; do
    [ -n "$pid" ] || continue
    if alive "$pid"; then
      fail "$name ($pid) still runs"
      kill -KILL "$pid" 2>/dev/null
    fi
  done <<<"$processes"
  local left
  left="$(ls -A "$round/tmp")"
  [ -z "$left" ] || fail "temporary files left: $left"
  # The lock file holds its server's process id. Another run (a second
  # checkout's tests, a running shell) may take the same display number as
  # soon as ours let it go, so only a lock of our own server counts.
  local lock="/tmp/.X${display#:}-lock"
  if [ -n "$display" ] && [ -e "$lock" ] && [ "$(tr -d ' \n' <"$lock" 2>/dev/null)" = "$x_pid" ]; then
    fail "the X server's lock file $lock is left"
  fi
  [ "$failures" -eq "$failed_before" ] || return
  echo "SIG$signal: run.sh exited $status; $(wc -l <<<"$processes") processes of the run ended, no files left"
}

# A signal while run.sh is still building: a build folder of its own whose
# quarn_desktop target is a long "compiler" (a shell waiting on sleep, marked
# in its argv), configured with the same generator. The signal ends the
# build and every process of it, and run.sh ends by that signal.
build_round() {
  signal="$1"
  local failed_before=$failures
  local round="$work/build-$signal"
  local marker="run_sh_test_compiler_$$_$RANDOM"
  mkdir -p "$round/src" "$round/tmp"
  cat >"$round/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(slow_build NONE)
add_custom_target(quarn_desktop COMMAND sh -c "sleep 120; :" $marker)
CMAKE
  if ! cmake -S "$round/src" -B "$round/build" -G Ninja >"$round/configure.log" 2>&1; then
    fail "the slow build folder did not configure: $(cat "$round/configure.log")"
    return
  fi
  set -m
  env ONDRIK_RUN_BUILD_DIR="$round/build" TMPDIR="$round/tmp" \
    bash "$run_sh" >"$round/run.log" 2>&1 &
  local script=$!
  set +m

  local compiling=""
  for _ in $(seq 300); do
    compiling="$(pgrep -f "$marker" || true)"
    [ -n "$compiling" ] && break
    alive "$script" || break
    sleep 0.1
  done
  if [ -z "$compiling" ]; then
    fail "the build did not start; the script's output:$(echo; cat "$round/run.log")"
    kill -KILL -- "-$script" 2>/dev/null
    return
  fi
  local processes
  processes="$(descendants "$script")"

  kill "-$signal" "$script"
  local status=""
  for _ in $(seq 300); do
    if ! alive "$script"; then
      wait "$script"
      status=$?
      break
    fi
    sleep 0.1
  done
  if [ -z "$status" ]; then
    fail "run.sh still runs 30 s after SIG$signal during the build"
    kill -KILL "$script" 2>/dev/null
  fi
  local expected=$((128 + $(kill -l "$signal")))
  [ "${status:-0}" -eq "$expected" ] ||
    fail "run.sh exited ${status:-?} after SIG$signal during the build, not $expected; its output:$(echo; cat "$round/run.log")"
  local left
  left="$(pgrep -f "$marker" || true)"
  if [ -n "$left" ]; then
    fail "the build's processes still run: $left"
    for p in $left; do kill -KILL "$p" 2>/dev/null; done
  fi
  while read -r pid name; do
    [ -n "$pid" ] || continue
    if alive "$pid"; then
      fail "$name ($pid) of the build still runs"
      kill -KILL "$pid" 2>/dev/null
    fi
  done <<<"$processes"
  [ "$failures" -eq "$failed_before" ] || return
  echo "SIG$signal during the build: run.sh exited $status; $(wc -l <<<"$processes") processes of the build ended"
}

for s in TERM INT; do
  one_round "$s"
done
for s in TERM INT HUP; do
  build_round "$s"
done
exit $((failures > 0))
