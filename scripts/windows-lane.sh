#!/usr/bin/env bash
# The Windows lane: cross-builds the gateway with MinGW-w64 against the libraries of
# scripts/windows-deps.sh (built once into a cache outside the clone), runs its unit tests under
# Wine through CTest, then one real print end to end against zovik-dicom-gateway.exe under Wine.
# Without the dependency tarballs beside the clone only the platform layer is built and tested.
# Fails when a configure, a build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${ZOVIK_JOBS:-$(nproc)}
export ZOVIK_JOBS=$jobs
# Every Wine program of the lane runs as a Windows user whose name has Arabic letters, so that
# code which loses non-ASCII letters on Windows (narrow Win32 calls, a std::string made into a path,
# which MinGW's C++ library reads in the ANSI code page, narrow argv) fails here and not first on
# an operator's machine. Wine names the profile (C:\users\<name>, and with it LOCALAPPDATA,
# APPDATA and TEMP) after the Unix $USER (Wine 8.0 makes that profile on start, in a new or an
# existing prefix) and converts the name to UTF-16 through the Unix locale: without a UTF-8 locale
# it becomes "??????". WINEUSERNAME does not rename the profile in Wine 8.0.
export LC_ALL=C.UTF-8
export USER=مستخدم
export LOGNAME=$USER
# A Wine prefix of the lane's own, beside the build folder, so that nothing of the user's ~/.wine
# is touched. Its folder name is new with the Arabic user, so a prefix made by earlier runs under
# another user name (with that user's registry and files) is not reused.
export WINEPREFIX="${ZOVIK_WINEPREFIX:-$PWD/build/windows-cross-wineprefix-ar}"
export WINEDEBUG=-all
# No prompts to install Mono or Gecko while the prefix is created.
# No Linux menu entries or desktop files for the shortcuts the installer makes.
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
export WINEARCH=win64
mkdir -p "$WINEPREFIX"

full=1
third_party=${ZOVIK_THIRD_PARTY:-$PWD/../shared/third_party}
# ZOVIK_WINDOWS_FULL=0 leaves the full Windows build (dependency tarballs, the whole gateway, the
# print under Wine) out, for a quick run of the platform layer's tests alone.
if [ "${ZOVIK_WINDOWS_FULL:-1}" = "0" ]; then
  full=0
  echo "Windows lane: the full Windows build is not run (ZOVIK_WINDOWS_FULL=0);" \
    "only the platform layer is cross-built and tested." >&2
elif [ ! -f "$third_party/SHA256SUMS" ]; then
  full=0
  echo "Windows lane: the full Windows build is SKIPPED: the dependency tarballs are not at" \
    "$third_party (a clone outside the project's setup has no ../shared/third_party)." \
    "Only the platform layer is cross-built and tested." >&2
else
  # The panel (Qt) is left out only when the run would not fit otherwise, and then said in one
  # line (scripts/windows-panel.sh). The Windows program is built with its panel and tray, so
  # without Qt for Windows only the platform layer is cross-built and tested.
  source scripts/windows-panel.sh
  windows_panel_decide
  windows_panel_report
  if [ "$ZOVIK_WINDOWS_PANEL" = 0 ]; then
    full=0
  else
    # Built once; a complete cache is used as it is. Its prefix is the script's one output line.
    ZOVIK_WINDOWS_DEPS=$(bash scripts/windows-deps.sh)
    export ZOVIK_WINDOWS_DEPS
  fi
fi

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

preset=windows-cross
[ "$full" -eq 1 ] || preset=windows-cross-platform
# Wine programs never get the terminal as input (test discovery runs them during the build too).
cmake --preset "$preset" </dev/null
cmake --build --preset "$preset" -j "$jobs" </dev/null
# The per-user installer is packed (about a minute of one core's LZMA) while the tests run: they
# leave the processor idle much of the time, waiting on Wine's processes and sockets. At the
# lowest priority, so that the tests keep their pace, and in a process group of its own (job
# control on while it starts), so that a failed lane stops it with everything it started.
installer_pid=
if [ "$full" -eq 1 ]; then
  set -m
  nice -n 19 bash scripts/windows-installer.sh build/windows-cross </dev/null \
    >build/windows-cross/installer.log 2>&1 &
  installer_pid=$!
  set +m
  trap 'kill -- -"$installer_pid" 2>/dev/null || true; wineserver -k >/dev/null 2>&1 || true' EXIT
fi
# Under load Wine now and then fails to create a process ("Internal error" from CreateProcess), an
# emulator fault rather than one of the code under test: a test is run up to three times, so
# only a test that fails every time fails the lane.
ctest --preset "$preset" --repeat until-pass:3 </dev/null

if [ "$full" -eq 1 ]; then
  # The end-to-end print: the Linux print client (from the Linux build) prints to the Windows
  # gateway running under Wine in this prefix.
  if [ ! -x build/default/tests/e2e/wine_print_test ] || [ ! -x build/default/tests/e2e/wine_panel_test ]; then
    cmake --preset default </dev/null
    cmake --build --preset default -j "$jobs" --target wine_print_test wine_panel_test zovik_print_client </dev/null
  fi
  # Every page of the panel, drawn by Wine's X11 driver on a private Xvfb (OpenGL), in a prefix of
  # its own beside the lane's (whose display driver is the null one), as the same Arabic user.
  ZOVIK_WINDOWS_GATEWAY="$PWD/build/windows-cross/bin/zovik-dicom-gateway.exe" \
    ZOVIK_WINE_DISPLAY_PREFIX="$PWD/build/windows-cross-wineprefix-ar-display" \
    ZOVIK_SCREENSHOT_DIR="$PWD/build/wine_panel_screenshots" \
    build/default/tests/e2e/wine_panel_test </dev/null
  # The per-user installer (packed beside the tests above), installed silently in this prefix
  # (no administrator), the print made against the installed program, then uninstalled.
  installer_rc=0
  wait "$installer_pid" || installer_rc=$?
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  cat build/windows-cross/installer.log
  if [ "$installer_rc" -ne 0 ]; then
    echo "Windows lane: the installer could not be built (exit status $installer_rc)" >&2
    exit 1
  fi
  setup=build/windows-cross/zovik-dicom-gateway-setup.exe
  profile="$WINEPREFIX/drive_c/users/$USER"
  installed="$profile/AppData/Local/Programs/ZOVIK DICOM Gateway"
  # Wine links the profile's Desktop to the Unix home: a folder of the prefix's own instead, so
  # that the desktop shortcut stays inside the prefix.
  if [ -L "$profile/Desktop" ]; then
    rm "$profile/Desktop"
    mkdir -p "$profile/Desktop"
  fi
  rm -rf "$installed"
  data="$WINEPREFIX/drive_c/users/$USER/AppData/Local/ZOVIK DICOM Gateway"
  # The logon choice lands in the settings, so that the program's next start keeps it.
  autostart_is() {
    grep -q "\"autostart_enabled\": $1" "$data/settings.json" 2>/dev/null || {
      echo "Windows lane: the installer did not write autostart_enabled $1 into the settings" >&2
      exit 1
    }
  }
  timeout 300 wine "$setup" /S /NOAUTOSTART </dev/null
  autostart_is false
  # Installed again over itself, with the start at logon chosen this time.
  timeout 300 wine "$setup" /S </dev/null
  autostart_is true
  for f in zovik-dicom-gateway.exe zovik-dicom-gatewayw.exe Qt6Core.dll qt.conf \
    plugins/platforms/qwindows.dll qml/QtQuick/Controls/Material/qmldir docs/USER_MANUAL.md uninstall.exe; do
    [ -f "$installed/$f" ] || { echo "Windows lane: the installer left out $f" >&2; exit 1; }
  done
  # Every DLL that the programs, Qt's DLLs and plugins import is beside them or one of Windows'
  # own (here: Wine's system folder; api-ms-win-* are names Windows maps to its own DLLs), so no
  # plugin fails to load for want of a DLL (MinGW's C++ runtime, say).
  missing=$(find "$installed" -iname '*.dll' -o -iname '*.exe' | while read -r module; do
    x86_64-w64-mingw32-objdump -p "$module" | sed -n 's/^[[:space:]]*DLL Name: //p' | while read -r dll; do
      case "${dll,,}" in api-ms-win-*) continue ;; esac
      [ -n "$(find "$installed" "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit)" ] ||
        echo "${module#"$installed"/} imports $dll"
    done
  done)
  [ -z "$missing" ] || { echo "Windows lane: DLLs missing beside the program:" >&2; echo "$missing" >&2; exit 1; }
  start_menu="$WINEPREFIX/drive_c/users/$USER/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/ZOVIK DICOM Gateway"
  [ -f "$start_menu/ZOVIK DICOM Gateway.lnk" ] || { echo "Windows lane: no Start menu shortcut" >&2; exit 1; }
  [ -f "$profile/Desktop/ZOVIK DICOM Gateway.lnk" ] || { echo "Windows lane: no desktop shortcut" >&2; exit 1; }
  ZOVIK_WINDOWS_GATEWAY="$installed/zovik-dicom-gateway.exe" \
    build/default/tests/e2e/wine_print_test </dev/null
  # The uninstaller runs from a copy of itself in TEMP: its work is done when the folder is gone.
  timeout 300 wine "$installed/uninstall.exe" /S </dev/null
  for _ in $(seq 1 120); do
    [ -e "$installed" ] || break
    sleep 1
  done
  [ ! -e "$installed" ] || { echo "Windows lane: the uninstaller left $installed" >&2; exit 1; }
  [ ! -e "$profile/Desktop/ZOVIK DICOM Gateway.lnk" ] || { echo "Windows lane: the uninstaller left the desktop shortcut" >&2; exit 1; }
  [ ! -e "$start_menu" ] || { echo "Windows lane: the uninstaller left the Start menu folder" >&2; exit 1; }
  [ -f "$data/settings.json" ] || { echo "Windows lane: the uninstaller removed the data folder" >&2; exit 1; }
fi
