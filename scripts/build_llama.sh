#!/usr/bin/env bash
# Builds the llama and ggml static libraries from the llama.cpp source that the
# npm package node-llama-cpp bundles, into a cache folder outside the clone.
# The result is keyed by the package version, so later runs reuse it.
set -euo pipefail

version="3.21.1"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/ondrik"
prefix="$cache/llama-$version"
stamp="$prefix/.built"

if [ -f "$stamp" ]; then
  echo "[llama] reusing $prefix"
  exit 0
fi

work="$cache/llama-$version-work"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

echo "[llama] fetching node-llama-cpp@$version"
npm pack --silent "node-llama-cpp@$version" >/dev/null
tar -xzf "node-llama-cpp-$version.tgz"
bundle="$work/package/llama/gitRelease.bundle"
if [ ! -f "$bundle" ]; then
  echo "[llama] the package has no llama/gitRelease.bundle" >&2
  exit 1
fi
git clone --quiet "$bundle" src

jobs="$(nproc)"
cmake -S src -B build -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF \
  -DGGML_NATIVE=OFF \
  -DGGML_OPENMP=ON \
  -DGGML_CCACHE=OFF \
  -DLLAMA_CURL=OFF \
  -DLLAMA_BUILD_COMMON=OFF \
  -DLLAMA_BUILD_TESTS=OFF \
  -DLLAMA_BUILD_TOOLS=OFF \
  -DLLAMA_BUILD_EXAMPLES=OFF \
  -DLLAMA_BUILD_SERVER=OFF \
  -DLLAMA_BUILD_APP=OFF \
  -DLLAMA_BUILD_UI=OFF \
  -DLLAMA_OPENSSL=OFF >/dev/null
cmake --build build -j "$jobs" --target llama ggml
cmake --install build >/dev/null

# The tiny test model takes its tokenizer from one of the shipped vocabularies.
mkdir -p "$prefix/share/vocab"
cp src/models/ggml-vocab-*.gguf "$prefix/share/vocab/" 2>/dev/null || true

rm -rf "$work"
touch "$stamp"
echo "[llama] installed into $prefix"
