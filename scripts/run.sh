#!/usr/bin/env bash
# Sets up the machine (idempotent), builds, and runs the main job.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

"$here/setup.sh"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"

desktop="$root/build/dev/shell/quarn_desktop"
if [ ! -x "$desktop" ]; then
  echo "[run] built into build/dev:"
  find build/dev -maxdepth 4 -type f \( -name '*.so' -o -name 'quarn_desktop' \) -printf '  %P\n' | sort
  echo "[run] the desktop shell quarn_desktop is not built yet"
  exit 0
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a "$desktop" "$@"
fi
exec "$desktop" "$@"
