#!/usr/bin/env bash
# Set up and run: installs what is missing, builds, and starts the tool.
#   ./run.sh                 the module simulator stands in for a module, as COM3
#   ./run.sh /dev/ttyUSB0    a real module on that device, as COM3
# The program folder is build/: comm.set and the COMn links live there.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
device=${1:-}
"$top/tools/install-deps.sh"
build="$top/build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV5826R_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

link="$build/COM3"
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; true; }
trap cleanup EXIT
if [ -n "$device" ]; then
  ln -sfn "$device" "$link"
  echo "COM3 -> $device"
else
  rm -f "$link"
  coproc SIM { exec "$build/sim/kv5826r-sim" --pty "$link"; }
  sim_pid=$SIM_PID
  read -r ready <&"${SIM[0]}"
  echo "simulator: $ready"
fi
# Select COM3 at 19200 unless the operator has saved a choice of their own.
[ -f "$build/comm.set" ] || printf '3,19200\r\n' > "$build/comm.set"
"$build/kv5826r"
