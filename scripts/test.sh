#!/usr/bin/env bash
# Sets up the machine (idempotent), builds everything and runs every test.
# Under CI (CI=true) warnings are errors. After the dev preset, clang's
# thread-safety analysis builds the lock-annotated parts (tsa preset, build
# only, its warnings always errors) unless ONDRIK_SKIP_TSA=1; the sanitizer
# preset runs unless ONDRIK_SKIP_ASAN=1, then the document readers' fuzz
# targets (fuzz preset, 30 s each) unless ONDRIK_SKIP_FUZZ=1.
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
if [ "${ONDRIK_SKIP_TSA:-0}" != "1" ]; then
  echo "[test] preset tsa"
  cmake --preset tsa -DONDRIK_WERROR=ON >/dev/null
  cmake --build --preset tsa -j "$jobs"
fi
if [ "${ONDRIK_SKIP_ASAN:-0}" != "1" ]; then
  run_preset asan
fi
if [ "${ONDRIK_SKIP_FUZZ:-0}" != "1" ]; then
  run_preset fuzz
fi
