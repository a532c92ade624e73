#!/usr/bin/env bash
# Two fresh build folders of one checkout configure and build the desktop UI
# at the same time. Both must succeed, each with its own dist, and the
# checkout's apps/desktop must be left as it was (no node_modules, dist or
# stamp written into it, nothing changed).
#
#   two_build_folders.sh SOURCE_ROOT WORK_FOLDER
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 SOURCE_ROOT WORK_FOLDER" >&2
  exit 2
fi
root="$(cd "$1" && pwd)"
work="$2"
rm -rf "$work"
mkdir -p "$work"

listing() { (cd "$root/apps/desktop" && find . -printf '%p %s %T@\n' | LC_ALL=C sort); }
listing >"$work/before.txt"

build_one() {
  local dir="$work/$1"
  cmake -S "$root" -B "$dir" -G Ninja -DONDRIK_MODULES=apps/desktop -DONDRIK_BUILD_BENCH=OFF \
    >"$work/$1.log" 2>&1 &&
    cmake --build "$dir" --target ondrik_desktop_ui >>"$work/$1.log" 2>&1
}

build_one a &
pid_a=$!
build_one b &
pid_b=$!
status=0
wait "$pid_a" || { status=1; echo "build folder a failed:"; cat "$work/a.log"; }
wait "$pid_b" || { status=1; echo "build folder b failed:"; cat "$work/b.log"; }

for name in a b; do
  dist="$work/$name/apps/desktop/ui/dist"
  if [ ! -s "$dist/index.html" ] || [ ! -s "$dist/sorvi-bridge.js" ]; then
    echo "build folder $name has no built UI in $dist"
    status=1
  fi
done

listing >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt"; then
  echo "the build changed the checkout's apps/desktop (above)"
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "both build folders built the UI at once; the checkout is unchanged"
  rm -rf "$work"
fi
exit "$status"
