#!/usr/bin/env bash
# Checks the Windows build under Debian's wine64, headless:
#   tools/windows/check.sh WINDOWS_BUILD LINUX_BUILD
# WINDOWS_BUILD is what tools/windows/build.sh made; LINUX_BUILD a Linux build of the same
# sources, whose simulator and companion are the far ends of the network line.
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
installer=$(ls "$win"/kv5826r-*-win64.exe)

# A wine of its own, made afresh: nothing of an earlier run or of the user's ~/.wine counts.
export WINEPREFIX=$win/wine WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko to offer: nothing here needs them, and the offer is a dialog.
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

step() { printf '\n== %s\n' "$*"; }
fail() { echo "windows check failed: $*" >&2; exit 1; }

step "the tests that need no window, pty, database or ser2net, under wine"
ctest --test-dir "$win" --output-on-failure -j"$(nproc)" --timeout 300

step "the installer, silently"
"$wine" "$installer" /S '/D=C:\kv5826r'
"$wineserver" -w
bin=$WINEPREFIX/drive_c/kv5826r/bin
for f in kv5826r.exe kv5826r-cli.exe kv5826r-sim.exe Qt6Core.dll Qt6SerialPort.dll Qt6Widgets.dll \
         libstdc++-6.dll platforms/qwindows.dll; do
  [ -f "$bin/$f" ] || fail "the installer did not install bin/$f"
done
[ -f "$WINEPREFIX/drive_c/kv5826r/Uninstall.exe" ] || fail "no uninstaller"
for f in kv5826r.LICENSE.txt qt/LGPL-3.0-only.txt qt6-base.copyright libstdc++-libgcc.copyright; do
  [ -f "$WINEPREFIX/drive_c/kv5826r/licenses/$f" ] || fail "the installer did not install licenses/$f"
done
# From here on only what the installer put there: no Qt of the build on the path.
unset WINEPATH

# ready_port FILE: waits for the simulator's "ready tcp://HOST:PORT" and prints PORT.
ready_port() {
  for _ in $(seq 1 300); do
    if grep -q '^ready tcp://' "$1" 2>/dev/null; then
      sed -nE 's|^ready tcp://.*:([0-9]+)\r?$|\1|p' "$1" | head -1
      return 0
    fi
    sleep 0.1
  done
  cat "$1" >&2
  return 1
}

step "the installed companion reads the Linux simulator through the network line"
"$linux/kv5826r-sim" --tcp 127.0.0.1:0 >"$scratch/sim.out" 2>&1 &
pids+=($!)
port=$(ready_port "$scratch/sim.out") || fail "the Linux simulator did not start"
got=$("$wine" "$bin/kv5826r-cli.exe" --port "tcp://127.0.0.1:$port" read | tr -d '\r')
echo "$got"
[[ $got =~ ^[0-9]+\ -?[0-9]+\.[0-9]+$ ]] || fail "kv5826r-cli.exe read gave '$got'"
kill "${pids[-1]}"

step "the installed simulator on --tcp, read by the Linux companion"
"$wine" "$bin/kv5826r-sim.exe" --tcp 127.0.0.1:0 >"$scratch/simw.out" 2>&1 &
pids+=($!)
port=$(ready_port "$scratch/simw.out") || fail "kv5826r-sim.exe did not start"
got=$("$linux/kv5826r-cli" --port "tcp://127.0.0.1:$port" read)
echo "$got"
[[ $got =~ ^[0-9]+\ -?[0-9]+\.[0-9]+$ ]] || fail "the Linux companion read '$got' from kv5826r-sim.exe"
kill "${pids[-1]}"

step "the window, offscreen"
# The offscreen plugin is the build's (the installer carries only the Windows one).
QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$win/qtplugins" "$wine" "$bin/kv5826r.exe" >"$scratch/offscreen.out" 2>&1 &
pids+=($!)
sleep 5
kill -0 "${pids[-1]}" 2>/dev/null || { cat "$scratch/offscreen.out" >&2; fail "the window did not stay up offscreen"; }
kill "${pids[-1]}"

step "the window on a headless X server, its title"
# A wine started without a display keeps none: this one starts anew on the X server.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  "$1" "$2" >"$3" 2>&1 &
  for _ in $(seq 1 60); do
    sleep 0.5
    if xwininfo -root -tree | grep -F "KV5826R-20mV MODBUS电压采集模块工具软件V16.1"; then exit 0; fi
  done
  cat "$3" >&2
  exit 1' _ "$wine" "$bin/kv5826r.exe" "$scratch/window.out" || fail "the window did not show its title"

echo
echo "windows checks passed"
