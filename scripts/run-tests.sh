#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the normal build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the Windows lane (MinGW-w64 under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== Linux build and tests =="
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== Sanitizer build and tests =="
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

if [ -f scripts/windows-lane.sh ]; then
  echo "== Windows lane =="
  bash scripts/windows-lane.sh
fi
echo "All tests passed."
