#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each for a given time.
#   scripts/fuzz.sh [SECONDS]   (default 30; CI runs the default)
# A finding stops its target; the crashing input is written to build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_JOBS:-4}"
mkdir -p build/fuzz/findings
for target in kr_fuzz_fts_query kr_fuzz_record_codecs; do
  exe="$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)"
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  # A seed, so the codec target starts from a valid body.
  [ -e "$corpus/seed" ] || printf '%s' '{"principal":{"tenant_id":"t1","user_id":"u","roles":["r"]},"id":"kb1","knowledge_base_id":"kb1","name":"n","score":1.5,"rank":0,"stages":["fts"],"evidence":[{"chunk_id":"c","text":"harbour ferry"}],"progress":0.4,"revision":2}' >"$corpus/seed"
  echo "== $target for ${seconds}s"
  "$exe" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -artifact_prefix=build/fuzz/findings/"$target"- "$corpus"
done
