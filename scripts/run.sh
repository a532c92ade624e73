#!/usr/bin/env bash
# Sets up the machine (idempotent), builds the desktop shell quarn_desktop
# with its UI (only what it needs: scripts/test.sh builds and runs the tests
# and benchmarks) and runs it. Arguments go to quarn_desktop.
#
# Without a display the shell runs under an X server of its own (xvfb-run).
# SIGINT (Ctrl+C), SIGTERM and SIGHUP to this script end the shell the way
# closing its window does; the script waits until the shell, its children and
# the X server have ended, removes its temporary folder and exits 0, as after
# a closed window. A shell that is still there 15 s after being asked is
# killed with everything it started. The same signals while the script is
# still building end the build with all its processes, and then the script
# by that signal.
#
# ONDRIK_RUN_BUILD_DIR=<configured build folder> skips the set-up and the
# configure step and builds quarn_desktop in that folder instead of build/dev.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

if [ -n "${ONDRIK_RUN_BUILD_DIR:-}" ]; then
  build_dir="$(cd "$ONDRIK_RUN_BUILD_DIR" && pwd)"
else
  "$here/setup.sh"
  build_dir="$root/build/dev"
  configure_log="$(mktemp -t ondrik-configure.XXXXXX)"
  echo "[run] configuring build/dev"
  if ! cmake --preset dev >"$configure_log" 2>&1; then
    cat "$configure_log" >&2
    rm -f "$configure_log"
    echo "[run] configuring the dev preset failed (its output is above)" >&2
    exit 1
  fi
  rm -f "$configure_log"
fi
# Every process below $1 (its children, theirs, ...), one process id a line.
descendants() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        while (q in parent && q != root && q > 1) q = parent[q]
        if (q == root && p != root) print p
      }
    }'
}

# The build runs as a job of its own process group (job control on while it
# starts), so that a signal to this script can end all of it: cmake, the
# build tool and the compilers, which the build tool puts in groups of their
# own. A signal during the build ends the build and then this script by that
# same signal, as it would have ended it without the trap.
build_signal=""
trap 'build_signal=TERM' TERM
trap 'build_signal=INT' INT
trap 'build_signal=HUP' HUP
echo "[run] building quarn_desktop and its UI in $build_dir"
set -m
cmake --build "$build_dir" --target quarn_desktop -j "${ONDRIK_JOBS:-$(nproc)}" &
build=$!
set +m
set +e
wait "$build"
build_status=$?
set -e
if [ -n "$build_signal" ]; then
  echo "[run] stopping the build (SIG$build_signal)" >&2
  build_processes="$(descendants "$build")"
  kill -TERM -- "-$build" 2>/dev/null || true
  for p in $build_processes; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    left=""
    for p in "$build" $build_processes; do
      if kill -0 "$p" 2>/dev/null; then left="$left $p"; fi
    done
    [ -n "$left" ] || break
    sleep 0.2
  done
  for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
  wait "$build" 2>/dev/null || true
  trap - "$build_signal"
  kill "-$build_signal" $$
fi
trap - TERM INT HUP
if [ "$build_status" -ne 0 ]; then exit "$build_status"; fi

desktop="$build_dir/shell/quarn_desktop"
if [ ! -x "$desktop" ]; then
  echo "[run] $desktop was not built" >&2
  exit 1
fi

work="$(mktemp -d -t ondrik-run.XXXXXX)"
trap 'rm -rf "$work"' EXIT
pid_file="$work/shell.pid"

# The shell and all it starts run in a session of their own, so a Ctrl+C in
# the terminal reaches this script alone, which then ends them in order: the
# shell first (it closes its window and stops its worker), then the X server.
# The wrapper writes the shell's process id before becoming the shell.
become_shell='echo $$ >"$0"; exec "$@"'
stop_requested=0
trap 'stop_requested=1' INT TERM HUP
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # The authority file lives in our folder, so xvfb-run makes no folder of its own.
  setsid xvfb-run -a -f "$work/Xauthority" -e "$work/xvfb.log" \
    sh -c "$become_shell" "$pid_file" "$desktop" "$@" &
else
  setsid sh -c "$become_shell" "$pid_file" "$desktop" "$@" &
fi
child=$!

stop_sent_at=""
group=""
while kill -0 "$child" 2>/dev/null; do
  if [ -z "$group" ] && [ -s "$pid_file" ]; then
    group="$(ps -o pgid= -p "$(cat "$pid_file")" | tr -d ' ' || true)"
  fi
  if [ "$stop_requested" = 1 ]; then
    if [ -z "$stop_sent_at" ]; then
      stop_sent_at=$SECONDS
      if [ -s "$pid_file" ]; then
        kill -TERM "$(cat "$pid_file")" 2>/dev/null || true
      else
        # Still starting the X server: nothing to close yet.
        kill -TERM -- "-$child" 2>/dev/null || true
      fi
    elif [ $((SECONDS - stop_sent_at)) -ge 15 ]; then
      echo "[run] quarn_desktop did not end within 15 s; killing it" >&2
      kill -KILL -- "-${group:-$child}" 2>/dev/null || true
    fi
  fi
  sleep 0.2 || true
done
set +e
wait "$child"
status=$?
set -e

# Whatever of the run is still there (a web process, or the X server when
# xvfb-run itself was ended) goes with it.
for g in "$child" "$group"; do
  if [ -n "$g" ] && kill -0 -- "-$g" 2>/dev/null; then
    kill -TERM -- "-$g" 2>/dev/null || true
    sleep 1
    kill -KILL -- "-$g" 2>/dev/null || true
  fi
done

if [ "$stop_requested" = 1 ] && { [ "$status" -eq 0 ] || [ "$status" -eq 143 ]; }; then
  exit 0
fi
if [ "$status" -ne 0 ] && [ -s "$work/xvfb.log" ]; then
  echo "[run] the X server's output:" >&2
  cat "$work/xvfb.log" >&2
fi
exit "$status"
