#!/usr/bin/env bash
# Builds the desktop shell and takes a screenshot of its window under Xvfb.
#
#   scripts/screenshot.sh [--probe] OUT.png
#
# --probe shows quarn_desktop_probe (the bridge probe page) instead of
# quarn_desktop. quarn_desktop shows the desktop UI (built from apps/desktop
# by the same build): with no Customer Console on 127.0.0.1:5199 the picture
# is its status line (the waiting text, then from the third second the
# unreachable text, in Chinese: the fonts-wqy-zenhei package draws it); with
# one it is the console in the UI's frame. ONDRIK_SCREENSHOT_SETTLE sets the
# seconds to wait after the first page load (default 6). The script waits for the page to load and settle, grabs the
# whole screen with ImageMagick's import, then closes the window the way a
# window manager does and waits for the program to end.
set -euo pipefail

program_name=quarn_desktop
if [ "${1:-}" = "--probe" ]; then
  program_name=quarn_desktop_probe
  shift
fi
if [ "$#" -ne 1 ]; then
  echo "usage: $0 [--probe] OUT.png" >&2
  exit 2
fi
out="$(realpath -m "$1")"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

cmake --preset dev >/dev/null
cmake --build --preset dev --target "$program_name" x_close_window

program="$root/build/dev/shell/$program_name"
closer="$root/build/dev/tools/x_close_window/x_close_window"
settle="${ONDRIK_SCREENSHOT_SETTLE:-6}"

# Runs inside the X server: $1 program, $2 closer, $3 output, $4 settle seconds.
inner='
set -u
log="$(mktemp)"
"$1" 2>"$log" &
pid=$!
for _ in $(seq 300); do
  grep -q "\[webview\] window main loaded" "$log" && break
  if ! kill -0 "$pid" 2>/dev/null; then cat "$log" >&2; echo "[screenshot] the program ended early" >&2; exit 1; fi
  sleep 0.1
done
sleep "$4"
import -window root "$3"
"$2" Ondrik || kill "$pid"
wait "$pid"
status=$?
rm -f "$log"
exit "$status"
'
xvfb-run -a -s "-screen 0 1280x900x24" bash -c "$inner" _ "$program" "$closer" "$out" "$settle"
echo "[screenshot] wrote $out"
