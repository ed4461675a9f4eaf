#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the normal build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the Windows lane (MinGW-w64 under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# The browser tests drive a visible Chromium window: give them a private virtual display unless
# one is already there.
with_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; fi
}

echo "== Linux build and tests =="
cmake --preset default
cmake --build --preset default -j "$jobs"
with_display ctest --preset default -j "$jobs"

echo "== Sanitizer build and tests =="
cmake --preset asan
cmake --build --preset asan -j "$jobs"
with_display ctest --preset asan -j "$jobs"

if [ -f scripts/windows-lane.sh ]; then
  echo "== Windows lane =="
  bash scripts/windows-lane.sh
fi
echo "All tests passed."
