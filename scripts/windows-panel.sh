# Sourced by scripts/run-tests.sh and scripts/windows-lane.sh: whether the Windows lane builds the
# control panel (Qt: its libraries in scripts/windows-deps.sh and the panel in the cross build).
#
# ZOVIK_WINDOWS_PANEL=1 always builds it, =0 never; auto (the default) builds it unless the
# dependency cache is cold (no complete cache and no prebuilt seed for its hash) on a machine with
# fewer than 4 cores: there Qt alone takes about 50 minutes and the run would not end in time.
# windows_panel_decide resolves ZOVIK_WINDOWS_PANEL to 0 or 1 and exports it, with the reason
# for a 0 in ZOVIK_WINDOWS_PANEL_REASON; a value already resolved (by the run that started the
# lane) is kept. windows_panel_report prints the one line that says a skipped build.

windows_panel_decide() {
  local repo cores state
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  case "${ZOVIK_WINDOWS_PANEL:-auto}" in
    1) export ZOVIK_WINDOWS_PANEL=1 ;;
    0)
      export ZOVIK_WINDOWS_PANEL=0
      export ZOVIK_WINDOWS_PANEL_REASON=${ZOVIK_WINDOWS_PANEL_REASON:-"ZOVIK_WINDOWS_PANEL=0 was given"}
      ;;
    auto)
      cores=${ZOVIK_CORES:-$(nproc)}
      export ZOVIK_WINDOWS_PANEL=1
      if [ "$cores" -lt 4 ]; then
        state=$(bash "$repo/scripts/windows-deps.sh" --state 2>/dev/null || echo "missing")
        if [[ $state == missing* ]]; then
          export ZOVIK_WINDOWS_PANEL=0
          export ZOVIK_WINDOWS_PANEL_REASON="the Windows dependency cache is cold (no complete cache and no prebuilt seed for its hash) and this machine has $cores cores (fewer than 4): building Qt for Windows would take the run past its time limit"
        fi
      fi
      ;;
    *)
      echo "ZOVIK_WINDOWS_PANEL must be auto, 0 or 1 (not \"$ZOVIK_WINDOWS_PANEL\")" >&2
      return 64
      ;;
  esac
}

windows_panel_report() {
  if [ "${ZOVIK_WINDOWS_PANEL:-1}" = 0 ]; then
    echo "Windows panel build SKIPPED: ${ZOVIK_WINDOWS_PANEL_REASON:-not asked for}; the Windows program needs it, so only the platform layer's Windows tests run. To build and test it: ZOVIK_WINDOWS_PANEL=1 bash scripts/windows-lane.sh"
  fi
}
