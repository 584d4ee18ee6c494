#!/bin/bash
# Times kv5826r-cli write-serials of 24 entries, with its read-back verification, at 19200 baud
# against the simulator pacing the whole line at its rate, and sets the figure beside the
# time the bytes need on the wire plus the module's answer time, and beside the window's 48 s.
#
#   bench/cli-write-serials.sh [BUILD_DIR] [RUNS]      (default: build, 5 runs; the median counts)
#   ANSWER_MS=5 bench/cli-write-serials.sh             (the module waits 5 ms before each answer)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
answer_ms=${ANSWER_MS:-0}
baud=19200
entries=24
cli=$build/kv5826r-cli
sim=$build/kv5826r-sim
for exe in "$cli" "$sim"; do
    [ -x "$exe" ] || { echo "cli-write-serials: $exe not built (cmake --build $build)" >&2; exit 2; }
done

work=$(mktemp -d)
simpid=
cleanup() {
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# 24 distinct serial numbers in the file format the window saves.
{
    printf '%d\r\n' "$entries"
    for p in $(seq 1 "$entries"); do printf '"28 FF %02X 1E 02 00 00 %02X"\r\n' "$p" "$((p * 7 % 256))"; done
} >"$work/serials.txt"

"$sim" --pty "$work/COM1" --baud "$baud" --pace --delay-ms "$answer_ms" >"$work/ready" &
simpid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/ready" 2>/dev/null && break; sleep 0.05; done

times=()
for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$cli" --port "$work/COM1" --baud "$baud" write-serials "$work/serials.txt" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
done
median_us=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")

# Per entry: the write (14-byte request, 14-byte reply) and its read-back (8 and 13 bytes),
# 10 bits a byte on the line, and 3.5 characters of silence after each frame; the module
# answers each of the 2 x 24 requests once.
bytes=$((entries * (14 + 14 + 8 + 13)))
awk -v us="$median_us" -v bytes="$bytes" -v baud="$baud" -v n="$((2 * entries))" -v ans="$answer_ms" \
    -v runs="$runs" 'BEGIN {
    wire = bytes * 10 / baud + 2 * n * (baud > 19200 ? 0.00175 : 35 / baud); module = n * ans / 1000
    budget = 1.5 * (wire + module); t = us / 1e6
    printf "write-serials, %d entries verified, %d baud: %.2f s (median of %d runs)\n", 24, baud, t, runs
    printf "  line (bytes and silences) %.2f s + module answers %.2f s = %.2f s; goal 1.5 x that = %.2f s: %s (%.2f x)\n",
           wire, module, wire + module, budget, (t <= budget ? "met" : "NOT met"), t / (wire + module)
    printf "  the window: 24 x 2 s of automatic writing = 48 s, unverified\n"
}'
