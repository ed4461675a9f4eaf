#!/usr/bin/env bash
# The Windows lane: builds the platform layer and its tests with MinGW-w64 and runs them under
# Wine through CTest. Fails when the configure, the build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# A Wine prefix of the lane's own, beside the build folder, so that nothing of the user's ~/.wine
# is touched.
export WINEPREFIX="${ZOVIK_WINEPREFIX:-$PWD/build/windows-cross-wineprefix}"
export WINEDEBUG=-all
# No prompts to install Mono or Gecko while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
mkdir -p "$WINEPREFIX"

# One server for the whole run, started detached and persistent: without it every test waits for
# a new wineserver and Wine's services, which also hold CTest's pipes open.
if ! wineserver -p 2>/dev/null; then
  # A server of this prefix is already running (perhaps not persistent): replace it.
  wineserver -k 2>/dev/null || true
  sleep 1
  wineserver -p
fi
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
echo "Warming Wine up in $WINEPREFIX ..."
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1 || {
  echo "Wine could not start (wine cmd /c exit failed)" >&2
  exit 1
}

# Windows are created in memory (Wine's null display driver): the window tests run without an X
# display.
timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 || {
  echo "Wine's display driver could not be set" >&2
  exit 1
}

# Wine programs never get the terminal as input (test discovery runs them during the build too).
cmake --preset windows-cross </dev/null
cmake --build --preset windows-cross -j "$jobs" </dev/null
# Under load Wine now and then fails to create a process ("Internal error" from CreateProcess), an
# emulator fault rather than one of the code under test: a test is run up to three times, so
# only a test that fails every time fails the lane.
ctest --preset windows-cross --repeat until-pass:3 </dev/null
