#!/usr/bin/env bash
# Sets up the machine (idempotent), builds everything and runs every test.
# Under CI (CI=true) warnings are errors. The sanitizer preset runs after the
# dev preset unless ONDRIK_SKIP_ASAN=1.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

"$here/setup.sh"

jobs="${ONDRIK_JOBS:-$(nproc)}"  # ONDRIK_JOBS caps the parallelism on a shared machine
werror=OFF
if [ "${CI:-}" = "true" ] || [ "${ONDRIK_WERROR:-}" = "1" ]; then werror=ON; fi

run_preset() {
  local preset="$1"
  echo "[test] preset $preset"
  cmake --preset "$preset" -DONDRIK_WERROR="$werror" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --output-on-failure
}

run_preset dev
if [ "${ONDRIK_SKIP_ASAN:-0}" != "1" ]; then
  run_preset asan
fi
# The libFuzzer targets, 30 s each, unless ONDRIK_SKIP_FUZZ=1.
if [ "${ONDRIK_SKIP_FUZZ:-0}" != "1" ]; then
  FUZZ_JOBS="$jobs" "$here/fuzz.sh" 30
fi
