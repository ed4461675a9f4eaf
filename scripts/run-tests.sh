#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the normal build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the Windows lane (MinGW-w64 under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# Each step says when it starts and how long the run has taken so far, so that a slow step shows
# in the log.
step() { echo "== $1 ($((SECONDS / 60)) min $((SECONDS % 60)) s into the run) =="; }

# The browser tests drive a visible Chromium window: give them a private virtual display unless
# one is already there. The server picks a free display number itself and reports it
# (-displayfd), so that it never collides with other X servers starting beside it (xvfb-run -a
# guesses a number from the lock files, which such servers do not write), and it never resets
# (a server that resets after a neighbour removed its socket file leaves new clients unanswered).
with_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; return; fi
  local number_file server number="" rc=0 i
  number_file=$(mktemp)
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$number_file" 2>/dev/null &
  server=$!
  # Up to 30 s for the number; a server that ended has failed.
  for ((i = 0; i < 300; i++)); do
    number=$(tr -dc 0-9 <"$number_file")
    [ -z "$number" ] && kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$number_file"
  if [ -z "$number" ]; then
    kill "$server" 2>/dev/null || true
    echo "Xvfb did not start: no display for the browser and window tests" >&2
    return 1
  fi
  DISPLAY=:$number "$@" || rc=$?
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  return "$rc"
}

# The tests that start Chromium or a Qt window run in a second pass, at most four at a time: many
# browsers starting at once on a loaded machine now and then end at once ("the browser ended at
# once"), a fault of the load rather than of the code under test. Such a test is run a second time,
# so only one that fails twice fails the lane.
browser_jobs=$(( jobs < 4 ? jobs : 4 ))
run_ctest() {
  with_display ctest --preset "$1" -j "$jobs" -LE "browser|gui"
  with_display ctest --preset "$1" -j "$browser_jobs" -L "browser|gui" --repeat until-pass:2
}

# The Windows dependency build (long, cached outside the clone) starts now at the lowest priority,
# so that it runs on the processor time the Linux lanes leave idle (links, tests waiting on
# processes and sockets); the Windows lane waits for it and then finds its cache complete.
deps_pid=
if [ "${ZOVIK_WINDOWS_FULL:-1}" != 0 ] && [ -f "${ZOVIK_THIRD_PARTY:-$PWD/../shared/third_party}/SHA256SUMS" ]; then
  # Whether the Windows panel (Qt) is built is decided once, before its libraries are (see
  # scripts/windows-panel.sh); the lane says so when it is not.
  source scripts/windows-panel.sh
  windows_panel_decide
fi
if [ "${ZOVIK_WINDOWS_PANEL:-1}" != 0 ] && [ "${ZOVIK_WINDOWS_FULL:-1}" != 0 ] &&
  [ -f "${ZOVIK_THIRD_PARTY:-$PWD/../shared/third_party}/SHA256SUMS" ]; then
  mkdir -p build
  # A process group of its own (job control on while it starts), so that a failed run stops the
  # whole build with it. Not a session of its own: the kernel's per-session scheduling groups
  # would give it an equal share of the processor whatever its nice value.
  set -m
  nice -n 19 bash scripts/windows-deps.sh >build/windows-deps.out 2>build/windows-deps.log </dev/null &
  deps_pid=$!
  set +m
  trap 'kill -- -"$deps_pid" 2>/dev/null || true' EXIT
  echo "Windows dependency build started in the background (log: build/windows-deps.log)"
fi

step "Linux build"
cmake --preset default
cmake --build --preset default -j "$jobs"
step "Linux tests"
run_ctest default

step "Sanitizer build"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
step "Sanitizer tests"
run_ctest asan

if [ -n "$deps_pid" ]; then
  step "Waiting for the Windows dependency build"
  # A failure is reported by the lane, which runs the build again and stops at the same step.
  wait "$deps_pid" || true
  trap - EXIT
  cat build/windows-deps.log
fi
step "Windows lane"
bash scripts/windows-lane.sh
step "All tests passed"
