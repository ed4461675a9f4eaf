#!/usr/bin/env bash
# Builds the per-user Windows installer from a windows-cross build folder:
#   scripts/windows-installer.sh [build folder]  ->  <build folder>/zovik-dicom-gateway-setup.exe
# The programs (stripped), the Qt files beside them and the user manuals are staged in
# <build folder>/installer-stage, then packed by NSIS (Debian's makensis).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows-cross}
bin=$build/bin
stage=$build/installer-stage
for f in zovik-dicom-gateway.exe zovik-dicom-gatewayw.exe qt.conf docs/USER_MANUAL.md; do
  [ -f "$bin/$f" ] || { echo "windows-installer: $bin/$f is missing (build the windows-cross preset)" >&2; exit 1; }
done
command -v makensis >/dev/null || { echo "windows-installer: makensis is missing (scripts/install-deps.sh installs nsis)" >&2; exit 1; }
rm -rf "$stage"
mkdir -p "$stage"
cp -a "$bin/." "$stage/"
# The test tools of the build are not part of the program.
rm -f "$stage/zovik_print_client.exe"
x86_64-w64-mingw32-strip --strip-debug "$stage"/*.exe
version=$(sed -n 's/^project(zovik_dicom_gateway VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
makensis -V2 -DSTAGE="$PWD/$stage" -DVERSION="$version" -DOUT="$PWD/$build/zovik-dicom-gateway-setup.exe" \
  -DICON="$PWD/src/ui/assets/logo.ico" packaging/windows/installer.nsi
echo "$build/zovik-dicom-gateway-setup.exe"
