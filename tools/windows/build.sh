#!/usr/bin/env bash
# Builds the three programs for 64-bit Windows on Debian, and their installer:
#   tools/windows/build.sh [OUT]     OUT defaults to build-windows in the source tree
# Qt 6 for Windows is built once from Debian's own source packages (the same version as the
# system's Qt) into a cache folder outside the tree, and reused:
#   KV5826R_WINDOWS_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/kv5826r-windows
# Everything comes from Debian's packages; nothing is downloaded from elsewhere.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${1:-$top/build-windows}
cache=${KV5826R_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kv5826r-windows}
jobs=$(nproc)
toolchain=$here/mingw-w64-x86_64.cmake

"$top/tools/install-deps.sh" build windows

# The Qt to build is the one the system has, so that its own moc, rcc and uic serve as the
# host tools.
qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev | sed -E 's/^[0-9]+://; s/[+~-].*//')
prefix=$cache/qt-$qt_version-mingw64
mkdir -p "$cache"

# A private apt setup for the source packages: deb-src lines for the mirrors the system
# already uses, so that the system's own lists stay untouched.
fetch_sources() {
  local apt=$cache/apt
  mkdir -p "$apt/lists/partial" "$apt/src"
  mkdir -p "$apt/parts"
  rm -f "$apt/parts/"*
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt/sources.list"
  else
    : >"$apt/sources.list"
  fi
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Get::List-Cleanup=0)
  mkdir -p "$apt/cache/archives/partial"
  apt-get "${opts[@]}" -q update
  (cd "$apt/src" && apt-get "${opts[@]}" -q source "qt6-base=$(dpkg-query -W -f='${Version}' qt6-base-dev)" \
                                              "qt6-serialport=$(dpkg-query -W -f='${Version}' qt6-serialport-dev)")
}

src_dir() { find "$cache/apt/src" -maxdepth 1 -type d -name "$1-*" | sort | tail -1; }

# Only what the programs use: Core, Gui, Widgets, Test, and the Windows platform plugin.
qt_options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
  # Debian's tarball drops the wintab sources.
  -DFEATURE_tabletevent=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_png=OFF
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF)
# What the cached Qt was built with; the toolchain by its content, so that another checkout of
# these sources (another path) reuses it.
qt_stamp="$qt_version $(sha256sum <"$toolchain" | cut -d' ' -f1) ${qt_options[*]/-DCMAKE_TOOLCHAIN_FILE=*/}"

build_qt() {
  if [ -f "$prefix/.kv5826r-stamp" ] && [ "$(cat "$prefix/.kv5826r-stamp")" = "$qt_stamp" ]; then
    echo "Qt $qt_version for Windows: reused from $prefix"
    return
  fi
  [ -n "$(src_dir qt6-base)" ] && [ -n "$(src_dir qt6-serialport)" ] || fetch_sources
  local base serial
  base=$(src_dir qt6-base)
  serial=$(src_dir qt6-serialport)
  [ -n "$base" ] && [ -n "$serial" ] || { echo "build.sh: the Qt source packages did not unpack under $cache/apt/src" >&2; exit 1; }
  rm -rf "$prefix" "$cache/build-qtbase" "$cache/build-qtserialport"
  cmake -S "$base" -B "$cache/build-qtbase" "${qt_options[@]}"
  cmake --build "$cache/build-qtbase" -j"$jobs"
  cmake --install "$cache/build-qtbase"
  "$prefix/bin/qt-cmake" -S "$serial" -B "$cache/build-qtserialport" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$cache/build-qtserialport" -j"$jobs"
  cmake --install "$cache/build-qtserialport"
  printf '%s' "$qt_stamp" >"$prefix/.kv5826r-stamp"
}

# What the installer must carry with the DLLs it ships: Qt's licences and the copyright files
# of Qt's and the compiler runtime's Debian sources, which name every bundled part.
gather_notices() {
  local notices=$cache/notices
  rm -rf "$notices"
  mkdir -p "$notices/qt"
  cp "$(src_dir qt6-base)"/LICENSES/*.txt "$notices/qt/"
  cp "$(src_dir qt6-base)/debian/copyright" "$notices/qt6-base.copyright"
  cp "$(src_dir qt6-serialport)/debian/copyright" "$notices/qt6-serialport.copyright"
  cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$notices/libstdc++-libgcc.copyright"
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$notices/winpthread.copyright"
  echo "$notices"
}

build_programs() {
  rm -rf "$out"
  local notices
  notices=$(gather_notices)
  "$prefix/bin/qt-cmake" -S "$top" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV5826R_WERROR=ON \
    -DKV5826R_BUILD_TESTS=ON -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 \
    -DKV5826R_WINDOWS_NOTICES="$notices"
  cmake --build "$out" -j"$jobs"
  (cd "$out" && cpack -G NSIS)
  # The window's check starts it offscreen too; the installer carries only the Windows plugin.
  mkdir -p "$out/qtplugins/platforms"
  cp "$prefix/plugins/platforms/qoffscreen.dll" "$out/qtplugins/platforms/"
}

build_qt
build_programs
echo "Windows programs in $out, installer: $(ls "$out"/kv5826r-*-win64.exe)"
