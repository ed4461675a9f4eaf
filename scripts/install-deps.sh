#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test the gateway. Safe to run again:
# apt-get skips what is already installed, and the package lists are refreshed only when needed.
set -euo pipefail

packages=(
  # toolchain (ccache: the build compiles through it when it is installed)
  build-essential cmake ninja-build pkg-config git ccache
  # DICOM toolkit and its command-line tools (they play the modality in tests)
  libdcmtk-dev dcmtk
  # images, PDF, fonts
  libjpeg62-turbo-dev libpng-dev libdeflate-dev libcairo2-dev libfreetype-dev fonts-dejavu-core
  # storage, network, data formats
  libsqlite3-dev sqlite3 libsqlitecpp-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  # logging, command line, Unicode
  libspdlog-dev libfmt-dev libcli11-dev libicu-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev poppler-utils qpdf
  procps psmisc
  # shaping of Arabic text in PDFs
  libharfbuzz-dev fonts-noto-core
  # WhatsApp Web automation: a real Chromium, driven in a visible window under Xvfb in tests
  chromium xvfb xauth x11-utils xdotool imagemagick
  # office printing: libcups for the printer list; a private cupsd with cups-pdf queues in tests
  libcups2-dev cups cups-client cups-bsd printer-driver-cups-pdf
  # desktop shell and control panel: Qt 6 Quick with Controls 2 (Material), a tray host for tests
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qml6-module-qtqml-workerscript qml6-module-qtquick-templates qt6-qpa-plugins
  fonts-material-design-icons-iconfont trayer
  # the country flags of the phone book (drawn as empty boxes without a colour emoji font)
  fonts-noto-color-emoji
  # Windows lane: MinGW-w64 cross compiler and Wine to run its tests
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64
  # Windows lane: building the libraries of the cross build from their tarballs, and packing or
  # unpacking a prebuilt seed of them; Qt for Windows is built against Debian's own Qt tools of
  # the same version (moc, rcc, qmlcachegen, qsb)
  libz-mingw-w64-dev meson nasm zstd qt6-base-dev-tools qt6-declarative-dev-tools qt6-shader-baker
  qt6-shadertools-dev
  # Windows lane: the per-user installer
  nsis
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "All build, run and test packages are installed."
fi
