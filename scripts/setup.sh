#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test Ondrik.
# Idempotent: a second run installs nothing new and reuses the llama.cpp build.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

# Every Debian package the build and the tests need, listed once.
packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libpqxx-dev libpq-dev postgresql
  libhnswlib-dev libminizip-dev zlib1g-dev libpugixml-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev libgomp1
  clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils imagemagick fonts-dejavu-core
  xdg-utils libglib2.0-bin util-linux iproute2
  chromium fonts-wqy-zenhei
  python3-docx python3-openpyxl python3-reportlab qpdf poppler-utils zip
  libtesseract-dev tesseract-ocr tesseract-ocr-eng img2pdf
  texlive-latex-base ghostscript groff libreoffice-writer-nogui pango1.0-tools fonts-dejavu-core
  clang-14 libclang-rt-14-dev libomp-14-dev
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm: the machine image may carry its own build (which bundles
# npm and conflicts with Debian's npm package); install Debian's only without one.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The PostgreSQL store's tests need the vector type. Debian 12 has no pgvector
# package, so a stand-in of the type's text form is installed as the
# extension "vector" (not trusted: only a superuser may create it).
pg_extension_dir="$(pg_config --sharedir)/extension"
for f in vector.control vector--0.0.1.sql; do
  if ! cmp -s "$root/modules/knowledge/store/tests/pg/$f" "$pg_extension_dir/$f"; then
    "${sudo_cmd[@]}" install -m 0644 "$root/modules/knowledge/store/tests/pg/$f" "$pg_extension_dir/$f"
  fi
done

"$here/build_llama.sh"
