#!/usr/bin/env bash
# When the Windows lane leaves the panel (Qt) out: only with a cold dependency cache on fewer than
# 4 cores (or when asked), and then with its one "SKIPPED" line; a complete cache or a good
# prebuilt seed keeps it in. Usage: windows_panel_test.sh <source folder>
set -euo pipefail
repo=$1
source "$(dirname "${BASH_SOURCE[0]}")/fake_third_party.sh"

# decide <ZOVIK_WINDOWS_PANEL> <cores> <cache root> <seed folder>: "<resolved value>|<report line>"
decide() {
  (
    unset ZOVIK_WINDOWS_PANEL_REASON
    export ZOVIK_WINDOWS_PANEL=$1 ZOVIK_CORES=$2 ZOVIK_WINDOWS_DEPS_CACHE=$3 ZOVIK_WINDOWS_DEPS_PREBUILT=$4
    source "$repo/scripts/windows-panel.sh"
    windows_panel_decide || exit
    echo "$ZOVIK_WINDOWS_PANEL|$(windows_panel_report)"
  )
}

# A complete cache, and a seed of it for a second, empty cache folder.
complete=$(ZOVIK_WINDOWS_DEPS_CACHE=$work/complete bash "$repo/scripts/windows-deps.sh" --state)
complete=${complete#missing }
mkdir -p "$complete" && touch "$complete/.complete"
mkdir -p "$work/no-seeds"
ZOVIK_WINDOWS_DEPS_CACHE=$work/complete bash "$repo/scripts/windows-deps.sh" --pack 2>/dev/null

skipped_cold="0|Windows panel build SKIPPED: the Windows dependency cache is cold (no complete cache and no prebuilt seed for its hash) and this machine has 2 cores (fewer than 4): building Qt for Windows would take the run past its time limit; the Windows program needs it, so only the platform layer's Windows tests run. To build and test it: ZOVIK_WINDOWS_PANEL=1 bash scripts/windows-lane.sh"
skipped_asked="0|Windows panel build SKIPPED: ZOVIK_WINDOWS_PANEL=0 was given; the Windows program needs it, so only the platform layer's Windows tests run. To build and test it: ZOVIK_WINDOWS_PANEL=1 bash scripts/windows-lane.sh"
skipped_cold_3=${skipped_cold/has 2 cores/has 3 cores}
while IFS=';' read -r panel cores cache seeds expected; do
  [[ $expected == *"|"* ]] || expected=${!expected}  # a name of one of the lines above
  got=$(decide "$panel" "$cores" "$work/$cache" "$work/$seeds" 2>&1) || got="error: $got"
  [ "$got" = "$expected" ] ||
    fail "ZOVIK_WINDOWS_PANEL=$panel, $cores cores, cache $cache, $seeds: got '$got', expected '$expected'"
done <<'CASES'
auto;2;cold;no-seeds;skipped_cold
auto;3;cold;no-seeds;skipped_cold_3
auto;4;cold;no-seeds;1|
auto;2;complete;no-seeds;1|
auto;2;cold;prebuilt;1|
1;2;cold;no-seeds;1|
0;16;complete;prebuilt;skipped_asked
CASES
got=$(decide sometimes 2 "$work/cold" "$work/no-seeds" 2>&1) && fail "a bad value was taken: $got"
grep -q 'ZOVIK_WINDOWS_PANEL must be auto, 0 or 1' <<<"$got" || fail "message for a bad value: $got"
echo "windows panel decision: all cases passed"
