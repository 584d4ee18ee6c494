#!/usr/bin/env bash
# Set up and run: installs what is missing, builds, and starts the tool.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() {
  cat <<'EOF_USAGE'
Usage: ./run.sh [DEVICE]
Installs what is missing, builds, and starts the tool.
  ./run.sh                 the demo: the module simulator stands in for a module, as COM3,
                           in a program folder of its own, build/demo/ (all three programs)
  ./run.sh /dev/ttyUSB0    a real module on that device, as COM3; the program folder is
                           build/, where comm.set and the COMn links live
  ./run.sh --help          this text
Without a display: xvfb-run ./run.sh
EOF_USAGE
}
case ${1:-} in
-h | --help) usage; exit 0 ;;
-*) echo "run.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "run.sh: one DEVICE at most" >&2; usage >&2; exit 2; }
device=${1:-}

# Refusals come before anything is installed or built.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the tool opens a window." >&2
  echo "run.sh: without a screen, run it under a virtual X server: xvfb-run ./run.sh $*" >&2
  exit 1
fi

# Says which of the three reasons (missing, permission, busy) stops the device from opening.
check_device() {
  local dev=$1 err
  if [ ! -e "$dev" ]; then
    echo "run.sh: $dev: missing: nothing at that path." >&2
    echo "run.sh: is the adapter plugged in? Stable names: ls -l /dev/serial/by-id/" >&2
    return 1
  fi
  if [ ! -c "$dev" ]; then
    echo "run.sh: $dev: not a serial device (no character device at that path)." >&2
    return 1
  fi
  if [ ! -r "$dev" ] || [ ! -w "$dev" ]; then
    echo "run.sh: $dev: permission denied: your user may not open it." >&2
    echo "run.sh: add it to the device's group (sudo adduser $(id -un) $(stat -c %G "$dev")), then log in again." >&2
    return 1
  fi
  # stty opens without waiting for a carrier; an exclusive holder makes it fail as busy.
  if ! err=$(stty -F "$dev" 2>&1 >/dev/null); then
    case $err in
    *busy*)
      echo "run.sh: $dev: busy: another program holds it; close that program first." >&2 ;;
    *ermission*)
      echo "run.sh: $dev: permission denied: $err" >&2 ;;
    *)
      echo "run.sh: $dev: cannot be opened: $err" >&2 ;;
    esac
    return 1
  fi
}
[ -z "$device" ] || check_device "$device" || exit 1

# Writes comm.set as the tool does: a new file renamed into place, never through a link.
write_commset() { # folder, line
  local tmp
  tmp=$(mktemp "$1/comm.set.XXXXXX")
  printf '%s\r\n' "$2" >"$tmp"
  chmod 644 "$tmp"
  mv -f -T "$tmp" "$1/comm.set"
}

"$top/tools/install-deps.sh" run build
build="$top/build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV5826R_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; true; }
trap cleanup EXIT
if [ -n "$device" ]; then
  # The companion makes the link as it makes any: to the adapter's stable by-id name.
  "$build/kv5826r-cli" assign COM3 "$device"
  # Select COM3 at 19200 unless the operator has saved a choice of their own.
  [ -f "$build/comm.set" ] || write_commset "$build" 3,19200
  exec "$build/kv5826r"
fi

# The demo's program folder is its own: its comm.set always selects the simulator's COM3, and a
# choice saved for a real device in build/comm.set is neither used nor changed.
demo="$build/demo"
mkdir -p "$demo"
# The program folder is the executables' folder, marked as a build tree's: all three programs
# there, so build/demo/kv5826r-cli --port COM3 reaches the demo's simulator too.
for p in kv5826r kv5826r-sim kv5826r-cli kv5826r-build-tree; do
  cp -f "$build/$p" "$demo/$p"
done
rm -f "$demo/COM3"
coproc SIM { exec "$demo/kv5826r-sim" --pty COM3; }
sim_pid=$SIM_PID
read -r ready <&"${SIM[0]}"
echo "simulator: $ready"
write_commset "$demo" 3,19200
"$demo/kv5826r"
