#!/usr/bin/env bash
# Builds the libraries of the Windows cross build once, from the upstream tarballs in
# ../shared/third_party (beside the clone), into a cache folder outside the clone:
#   ${XDG_CACHE_HOME:-~/.cache}/zovik-dicom-gateway/windows-deps/<hash>
# where <hash> covers the tarballs' checksums, this script and the MinGW toolchain file. A complete
# cache is used as it is. On success the cache folder (an install prefix) is the one line printed
# on standard output; progress goes to standard error, each library's build log to a file.
# The libraries are static, except Qt (shared: its DLLs, the qwindows plugin and the QML modules
# are deployed beside the program), built against Debian's own Qt tools of the same version as
# the host (QT_HOST_PATH=/usr). Two runs for one cache folder never build at once: the second
# waits for the first's lock and then uses what it finished.
# Exit status 2: the tarballs are not there (a clone outside this setup).
#
# A prebuilt seed replaces the build: when ../shared/prebuilt (ZOVIK_WINDOWS_DEPS_PREBUILT names
# another folder) holds windows-deps-<hash>.tar.zst for this cache's hash and its SHA-256 in a
# SHA256SUMS beside it, the seed is checked, unpacked and used. ZOVIK_WINDOWS_DEPS_SEED=off never
# uses one, =require fails instead of building when there is no good seed.
#   scripts/windows-deps.sh --pack   writes that seed (and its SHA256SUMS line) from the complete
#                                    cache of this checkout
#   scripts/windows-deps.sh --state  prints "complete <cache>", "seed <file>" or "missing <cache>"
set -euo pipefail

mode=build
case "${1:-}" in
  "") ;;
  --pack) mode=pack ;;
  --state) mode=state ;;
  *) echo "usage: $0 [--pack | --state]" >&2; exit 64 ;;
esac

repo=$(cd "$(dirname "$0")/.." && pwd)
third_party=${ZOVIK_THIRD_PARTY:-$repo/../shared/third_party}
jobs=${ZOVIK_JOBS:-$(nproc)}
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
mingw_root=/usr/$triple

say() { echo "windows-deps ($((SECONDS / 60)) min $((SECONDS % 60)) s): $*" >&2; }

if [ ! -f "$third_party/SHA256SUMS" ]; then
  say "no dependency tarballs at $third_party (SHA256SUMS missing)"
  exit 2
fi
third_party=$(cd "$third_party" && pwd)
if ! (cd "$third_party" && sha256sum --quiet -c SHA256SUMS >&2); then
  say "a tarball in $third_party does not match SHA256SUMS"
  exit 1
fi
for tool in "$cc" "$cxx" cmake ninja meson nasm wine wineboot flock /usr/lib/qt6/libexec/moc /usr/lib/qt6/bin/qsb; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
[ -f "$mingw_root/lib/libz.a" ] || { say "MinGW zlib is missing (libz-mingw-w64-dev)"; exit 1; }

key=$(cat "$third_party/SHA256SUMS" "$repo/scripts/windows-deps.sh" "$toolchain" | sha256sum | cut -c1-16)
cache_root=${ZOVIK_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zovik-dicom-gateway/windows-deps}
prefix=$cache_root/$key

# ---- Prebuilt seed of the cache (--pack, --state and its use instead of a build) ----
prebuilt=${ZOVIK_WINDOWS_DEPS_PREBUILT:-$repo/../shared/prebuilt}
seed_name=windows-deps-$key.tar.zst

# The text files of a cache name its folder (pkg-config files, CMake package files): they are
# written for the folder the seed is unpacked into. The folder it was made in is kept in the seed.
seed_relocate() { # seed_relocate <unpacked folder> <folder it will be>
  local dir=$1 to=$2 from from_re to_re
  from=$(cat "$dir/.seed-prefix")
  rm -f "$dir/.seed-prefix"
  [ "$from" != "$to" ] || return 0
  from_re=$(printf '%s' "$from" | sed 's/[][\\.*^$|]/\\&/g')
  to_re=$(printf '%s' "$to" | sed 's/[\\&|]/\\&/g')
  grep -rlIF --null "$from" "$dir" | xargs -0 -r sed -i "s|$from_re|$to_re|g"
}

# Writes the seed of the complete cache and replaces its line in SHA256SUMS.
seed_pack() {
  local tmp sums
  if [ ! -f "$prefix/.complete" ]; then
    say "no complete cache at $prefix to pack: build it first (bash scripts/windows-deps.sh)"
    return 1
  fi
  command -v zstd >/dev/null || { say "zstd is missing (scripts/install-deps.sh installs it)"; return 1; }
  mkdir -p "$prebuilt"
  tmp=$(mktemp -d "$prebuilt/.pack.XXXXXX")
  printf '%s\n' "$prefix" >"$tmp/.seed-prefix"
  tar -C "$prefix" --exclude=./.work --exclude=./.logs --zstd -cf "$tmp/$seed_name" . \
    -C "$tmp" ./.seed-prefix
  sums=$tmp/SHA256SUMS
  if [ -f "$prebuilt/SHA256SUMS" ]; then
    grep -v "  $seed_name\$" "$prebuilt/SHA256SUMS" >"$sums" || true
  fi
  (cd "$tmp" && sha256sum "$seed_name") >>"$sums"
  mv "$tmp/$seed_name" "$prebuilt/$seed_name"
  mv "$sums" "$prebuilt/SHA256SUMS"
  rmdir "$tmp" 2>/dev/null || rm -rf "${tmp:?}"
  say "seed written: $prebuilt/$seed_name ($(du -h "$prebuilt/$seed_name" | cut -f1)), its line in $prebuilt/SHA256SUMS"
}

# 0 when a seed for this hash is there and its checksum matches (a bad one is said, then refused).
seed_check() {
  local line
  [ "${ZOVIK_WINDOWS_DEPS_SEED:-auto}" != off ] || return 1
  [ -f "$prebuilt/$seed_name" ] || return 1
  line=$(grep "  $seed_name\$" "$prebuilt/SHA256SUMS" 2>/dev/null | tail -1 || true)
  if [ -z "$line" ]; then
    say "the prebuilt seed $prebuilt/$seed_name is NOT used: $prebuilt/SHA256SUMS has no line for it"
    return 1
  fi
  if ! (cd "$prebuilt" && printf '%s\n' "$line" | sha256sum --quiet -c - >/dev/null 2>&1); then
    say "the prebuilt seed $prebuilt/$seed_name is NOT used: its SHA-256 does not match $prebuilt/SHA256SUMS (a damaged or replaced file; make it again with scripts/windows-deps.sh --pack)"
    return 1
  fi
}

# Unpacks a checked seed beside the cache and moves it into place whole: 0 when the cache is
# complete from it.
seed_use() {
  local tmp
  seed_check || return 1
  command -v zstd >/dev/null || { say "zstd is missing: the prebuilt seed is not used"; return 1; }
  say "unpacking the prebuilt seed $prebuilt/$seed_name"
  mkdir -p "$cache_root"
  tmp=$(mktemp -d "$cache_root/.seed-$key.XXXXXX")
  if ! tar -C "$tmp" --zstd -xf "$prebuilt/$seed_name" || [ ! -f "$tmp/.complete" ] ||
    [ ! -f "$tmp/.seed-prefix" ]; then
    rm -rf "${tmp:?}"
    say "the prebuilt seed $prebuilt/$seed_name is NOT used: it does not unpack to a complete cache"
    return 1
  fi
  seed_relocate "$tmp" "$prefix"
  rm -rf "${prefix:?}"
  mv "$tmp" "$prefix"
  say "using the cache $prefix from the prebuilt seed"
}

case "$mode" in
  pack) seed_pack; exit ;;
  state)
    if [ -f "$prefix/.complete" ]; then echo "complete $prefix"
    elif ZOVIK_WINDOWS_DEPS_SEED=${ZOVIK_WINDOWS_DEPS_SEED:-auto} seed_check 2>/dev/null; then echo "seed $prebuilt/$seed_name"
    else echo "missing $prefix"; fi
    exit 0 ;;
esac
# ---- end of the prebuilt seed ----

mkdir -p "$cache_root"
# The lock is a file beside the folder (the folder itself may be removed and built again).
exec 9>"$prefix.lock"
if ! flock -n 9; then
  say "another run is building $prefix: waiting for it"
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  say "using the complete cache $prefix"
  echo "$prefix"
  exit 0
fi
if seed_use; then
  echo "$prefix"
  exit 0
fi
if [ "${ZOVIK_WINDOWS_DEPS_SEED:-auto}" = require ]; then
  say "no usable prebuilt seed $prebuilt/$seed_name (ZOVIK_WINDOWS_DEPS_SEED=require): not building"
  exit 1
fi

# A half-built cache from an interrupted run keeps the libraries it finished (one stamp each).
mkdir -p "$prefix/.stamps" "$prefix/.logs"
work=$prefix/.work
mkdir -p "$work"
say "building into $prefix ($jobs jobs; logs in $prefix/.logs)"

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$mingw_root/lib/pkgconfig
export PKG_CONFIG_PATH=
export ZOVIK_WINDOWS_DEPS=$prefix
# Configure checks run test programs under Wine (meson's exe_wrapper, DCMTK's try_run): in a prefix
# of this build's own, never the user's ~/.wine.
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="

unpack() { # unpack <tarball name> [top folder] -> prints the source folder
  local tarball=$1 top=${2:-}
  [ -n "$top" ] || top=$(tar tzf "$third_party/$tarball" | head -1 | cut -d/ -f1)
  rm -rf "${work:?}/$top"
  tar xf "$third_party/$tarball" -C "$work"
  echo "$work/$top"
}

cmake_static() { # cmake_static <source> <build> [cmake options...]
  local src=$1 bld=$2
  shift 2
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -DZLIB_LIBRARY="$mingw_root/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$mingw_root/include" "$@" </dev/null
  cmake --build "$bld" -j "$jobs" </dev/null
  cmake --install "$bld" </dev/null
}

meson_static() { # meson_static <source> <build> [meson options...]
  local src=$1 bld=$2
  shift 2
  rm -rf "$bld"
  meson setup "$bld" "$src" --cross-file "$work/cross.ini" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static --wrap-mode nodownload "$@" </dev/null
  ninja -C "$bld" -j "$jobs" </dev/null
  ninja -C "$bld" install </dev/null
}

build_zlib_pc() {
  # Debian's MinGW zlib is used as it is; meson and pkg-config find it through its .pc file.
  test -f "$mingw_root/lib/pkgconfig/zlib.pc"
}

build_libjpeg() {
  local src
  src=$(unpack libjpeg-turbo-2.1.5.tar.gz)
  cmake_static "$src" "$work/build-jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_DOCDIR="$work/discard" \
    -DCMAKE_INSTALL_MANDIR="$work/discard" -DCMAKE_INSTALL_BINDIR="$work/discard"
}

build_libdeflate() {
  # 1.14 ships only a Makefile: the library is its lib/ sources, compiled here directly.
  local src obj=() f o
  src=$(unpack libdeflate-1.14.tar.gz)
  mkdir -p "$work/build-deflate"
  for f in "$src"/lib/*.c "$src"/lib/*/*.c; do
    o=$work/build-deflate/$(basename "$(dirname "$f")")-$(basename "$f" .c).o
    "$cc" -O2 -fomit-frame-pointer -std=c99 -I"$src" -c "$f" -o "$o"
    obj+=("$o")
  done
  rm -f "$prefix/lib/libdeflate.a"
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  "$triple-ar" rcs "$prefix/lib/libdeflate.a" "${obj[@]}"
  cp "$src/libdeflate.h" "$prefix/include/"
  sed -e "s|@PREFIX@|$prefix|; s|@INCDIR@|$prefix/include|; s|@LIBDIR@|$prefix/lib|" \
    -e "s|@VERSION@|1.14|" "$src/libdeflate.pc.in" >"$prefix/lib/pkgconfig/libdeflate.pc"
}

build_libpng() {
  local src
  src=$(unpack libpng-1.6.39.tar.gz)
  cmake_static "$src" "$work/build-png" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=OFF
}

build_freetype() {
  local src
  src=$(unpack freetype-2.12.1.tar.gz)
  cmake_static "$src" "$work/build-freetype" -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_BROTLI=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_REQUIRE_ZLIB=ON -DFT_REQUIRE_PNG=ON
}

build_pixman() {
  local src
  src=$(unpack pixman-0.40.1.tar.gz)
  meson_static "$src" "$work/build-pixman" -Dtests=disabled -Dgtk=disabled -Dlibpng=disabled \
    -Dopenmp=disabled
}

build_harfbuzz() {
  local src
  src=$(unpack harfbuzz-6.0.0.tar.gz)
  meson_static "$src" "$work/build-harfbuzz" -Dtests=disabled -Ddocs=disabled -Dbenchmark=disabled \
    -Dfreetype=enabled -Dglib=disabled -Dgobject=disabled -Dcairo=disabled -Dicu=disabled \
    -Dintrospection=disabled -Dchafa=disabled -Dgdi=disabled -Ddirectwrite=disabled
}

build_cairo() {
  # No PNG functions: the gateway draws PDFs only, and with PNG this snapshot also builds its XML
  # surface, whose tools need expat.
  local src
  src=$(unpack cairo-1.17.x-20210310.tar.gz)
  meson_static "$src" "$work/build-cairo" -Dtests=disabled -Dfontconfig=disabled -Dfreetype=enabled \
    -Dpng=disabled -Dzlib=enabled -Dxcb=disabled -Dxlib=disabled -Dquartz=disabled -Dglib=disabled \
    -Dspectre=disabled -Dsymbol-lookup=disabled -Dc_args=-DCAIRO_WIN32_STATIC_BUILD
  # Users of the static library must not declare its functions as DLL imports.
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DCAIRO_WIN32_STATIC_BUILD|' "$prefix/lib/pkgconfig/cairo.pc"
}

build_curl() {
  local src
  src=$(unpack curl-7.88.1.tar.gz)
  cmake_static "$src" "$work/build-curl" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_STATICLIB=ON -DENABLE_UNICODE=ON
  # Users of the static library must not declare its functions as DLL imports.
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DCURL_STATICLIB|' "$prefix/lib/pkgconfig/libcurl.pc"
}

build_sqlite() {
  # The amalgamation with a small CMake list of this script's own, then SQLiteCpp over it.
  local src cpp
  src=$(unpack sqlite-amalgamation-3.53.2.tar.gz)
  cat >"$src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(sqlite3 C)
add_library(sqlite3 STATIC sqlite3.c)
target_compile_definitions(sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION)
install(TARGETS sqlite3 ARCHIVE DESTINATION lib)
install(FILES sqlite3.h sqlite3ext.h DESTINATION include)
EOF
  cmake_static "$src" "$work/build-sqlite3"
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
Name: SQLite
Description: SQL database engine
Version: 3.53.2
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
EOF
  cpp=$(unpack SQLiteCpp-3.2.1.tar.gz)
  cmake_static "$cpp" "$work/build-sqlitecpp" -DSQLITECPP_INTERNAL_SQLITE=OFF \
    -DSQLITECPP_RUN_CPPLINT=OFF -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_TESTS=OFF \
    -DSQLITECPP_BUILD_EXAMPLES=OFF -DSQLite3_INCLUDE_DIR="$prefix/include" \
    -DSQLite3_LIBRARY="$prefix/lib/libsqlite3.a" -DSQLITE_ENABLE_COLUMN_METADATA=ON \
    -DSQLITE_OMIT_LOAD_EXTENSION=ON
}

build_icu() {
  # Only common/ and stubdata/ are in the tarball and no build files: character properties, case
  # mapping and bidi are compiled into common, so the empty stub data library is enough.
  local src
  src=$(unpack icu4c-73.2-common.tar.gz)
  cat >"$src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(icu CXX C)
set(CMAKE_CXX_STANDARD 17)
file(GLOB common_sources common/*.cpp common/*.c)
add_library(icuuc STATIC ${common_sources})
target_include_directories(icuuc PUBLIC common)
target_compile_definitions(icuuc PRIVATE U_COMMON_IMPLEMENTATION U_ATTRIBUTE_DEPRECATED=)
target_compile_definitions(icuuc PUBLIC U_STATIC_IMPLEMENTATION)
add_library(icudata STATIC stubdata/stubdata.cpp)
target_include_directories(icudata PRIVATE common)
target_compile_definitions(icudata PRIVATE U_STATIC_IMPLEMENTATION)
install(TARGETS icuuc icudata ARCHIVE DESTINATION lib)
install(DIRECTORY common/unicode DESTINATION include)
EOF
  cmake_static "$src" "$work/build-icu"
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/icu-uc.pc" <<EOF
prefix=$prefix
Name: icu-uc
Description: International Components for Unicode: common library (static, stub data)
Version: 73.2
Libs: -L\${prefix}/lib -licuuc -licudata
Libs.private: -lstdc++
Cflags: -I\${prefix}/include -DU_STATIC_IMPLEMENTATION
EOF
}

build_dcmtk() {
  # DCMTK's configure runs test programs under Wine: a fresh prefix of its own, MinGW's runtime
  # DLL folders on WINEPATH. Only the modules the gateway uses (dcmtls: dcmnet includes its
  # headers even without OpenSSL); static libraries, no apps.
  local src runtime wineprefix
  src=$(unpack dcmtk-3.6.7.tar.gz)
  runtime=/usr/lib/gcc/$triple/$("$cc" -dumpversion)-posix
  [ -d "$runtime" ] || runtime=$(ls -d /usr/lib/gcc/$triple/*-posix | head -1)
  wineprefix=$work/dcmtk-wineprefix
  rm -rf "$wineprefix"
  (
    export WINEPREFIX=$wineprefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
    export WINEPATH="Z:${runtime//\//\\};Z:${mingw_root//\//\\}\\lib"
    wineboot -i </dev/null >/dev/null 2>&1
    cmake_static "$src" "$work/build-dcmtk" \
      -DDCMTK_MODULES="ofstd;oflog;dcmdata;dcmimgle;dcmimage;dcmjpeg;dcmjpls;dcmtls;dcmnet" \
      -DBUILD_APPS=OFF -DBUILD_SHARED_LIBS=OFF -DDCMTK_WITH_OPENSSL=OFF -DDCMTK_WITH_PNG=OFF \
      -DDCMTK_WITH_TIFF=OFF -DDCMTK_WITH_XML=OFF -DDCMTK_WITH_ZLIB=ON -DDCMTK_WITH_SNDFILE=OFF \
      -DDCMTK_WITH_ICONV=OFF -DDCMTK_WITH_ICU=OFF -DDCMTK_WITH_WRAP=OFF -DDCMTK_WITH_DOXYGEN=OFF \
      -DDCMTK_ENABLE_CHARSET_CONVERSION=OFF -DDCMTK_ENABLE_PRIVATE_TAGS=ON \
      -DDCMTK_WIDE_CHAR_FILE_IO_FUNCTIONS=ON -DDCMTK_WIDE_CHAR_MAIN_FUNCTION=OFF \
      -DDCMTK_WINEPREFIX="$wineprefix" -DWINE_CPP_RUNTIME="$runtime" \
      -DCMAKE_INSTALL_DOCDIR="$work/discard" -DCMAKE_INSTALL_DATADIR=share
    wineserver -k >/dev/null 2>&1 || true
  )
}

qt_cmake() { # qt_cmake <source> <build> [cmake options...]: a Qt module, shared, into the prefix
  local src=$1 bld=$2
  shift 2
  rm -rf "$bld"
  # Qt's DLLs carry their own C++ runtime and threads library, as the programs do, so that no
  # MinGW runtime DLL has to be deployed.
  cmake -S "$src" -B "$bld" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_SHARED_LINKER_FLAGS="-static -static-libgcc -static-libstdc++" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DQT_GENERATE_SBOM=OFF "$@" </dev/null
  cmake --build "$bld" -j "$jobs" </dev/null
  cmake --install "$bld" </dev/null
}

build_qtbase() {
  # Qt's own copies of zlib, libpng, libjpeg, FreeType, HarfBuzz and PCRE2 (never the static
  # libraries above); Debian's repack has no wintab, so no tablet events.
  local src
  src=$(unpack qt6-base_6.4.2+dfsg.orig.tar.xz qtbase-everywhere-src-6.4.2)
  qt_cmake "$src" "$work/build-qtbase" -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_openssl=OFF -DFEATURE_icu=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_vulkan=OFF -DFEATURE_concurrent=ON
}

build_qtshadertools() {
  local src
  src=$(unpack qt6-shadertools_6.4.2.orig.tar.xz qtshadertools-everywhere-src-6.4.2)
  qt_cmake "$src" "$work/build-qtshadertools"
}

build_qtdeclarative() {
  local src
  src=$(unpack qt6-declarative_6.4.2+dfsg.orig.tar.xz qtdeclarative-everywhere-src-6.4.2)
  qt_cmake "$src" "$work/build-qtdeclarative" -DFEATURE_qml_debug=OFF
}

step() { # step <name>: runs build_<name> once, its output into the log folder
  local name=$1 started rc
  [ -f "$prefix/.stamps/$name" ] && return 0
  started=$(date +%s)
  say "building $name ..."
  # A subshell outside any condition, so that errexit stops the build at its first failure.
  set +e
  (
    set -e
    "build_$name"
  ) >"$prefix/.logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    say "$name failed; the end of $prefix/.logs/$name.log:"
    tail -n 40 "$prefix/.logs/$name.log" >&2
    return 1
  fi
  touch "$prefix/.stamps/$name"
  say "$name done in $(($(date +%s) - started)) s"
}

cat >"$work/cross.ini" <<EOF
[binaries]
c = '$cc'
cpp = '$cxx'
ar = '$triple-ar'
strip = '$triple-strip'
windres = '$triple-windres'
pkgconfig = 'pkg-config'
exe_wrapper = 'wine'

[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig', '$mingw_root/lib/pkgconfig']

[built-in options]
c_link_args = ['-static', '-static-libgcc']
cpp_link_args = ['-static', '-static-libgcc', '-static-libstdc++']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF

started=$(date +%s)
# DCMTK's configure is long and serial: it runs beside the other libraries. (Steps are never run
# in a condition: errexit must stay in force inside them.)
step dcmtk &
dcmtk_pid=$!
trap 'kill "$dcmtk_pid" 2>/dev/null || true; say "the dependency build failed; the finished libraries stay in $prefix for the next run"' ERR
for name in zlib_pc libjpeg libdeflate libpng freetype pixman harfbuzz cairo curl sqlite icu; do
  step "$name"
done
# Qt last, one module after the other (each needs the one before).
for name in qtbase qtshadertools qtdeclarative; do
  step "$name"
done
wait "$dcmtk_pid"
trap - ERR

wineserver -k >/dev/null 2>&1 || true
rm -rf "${work:?}"
touch "$prefix/.complete"
say "all libraries built in $(($(date +%s) - started)) s"
echo "$prefix"
