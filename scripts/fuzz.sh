#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a given time.
#   scripts/fuzz.sh [SECONDS]   (default 30, as scripts/test.sh runs them)
# A finding fails its CTest entry; the crashing input is kept in the
# target's fuzz_artifacts/ folder under build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
cmake --preset fuzz -DKR_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "${FUZZ_JOBS:-4}"
ctest --preset fuzz -j "${FUZZ_JOBS:-4}"
