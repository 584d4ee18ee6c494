#!/bin/bash
# The companion on a line the simulator paces as a real one (the request's own time, the 3.5-
# character silence, the reply at the rate), each figure beside what the line allows:
#   - poll as fast as the line allows (--interval 0) at 9600 and 19200: samples per second;
#   - CPU per sample, poll --interval 50 beside mbpoll -l 50 on the same simulator;
#   - find of a module at 38400, find --scan of addresses 1-249 at three rates (default answer
#     window, and --answer-ms 5 beside the line time alone);
#   - provision of one unit (heard at its address, the new address found free, the address
#     changed, 24 serial numbers verified, 10 samples), when built;
#   - then bench/net-speed.sh: the same companion through ser2net, when it is installed.
#
#   bench/cli-speed.sh [BUILD_DIR]         (default: build)
#   ANSWER_MS=5 bench/cli-speed.sh         (the module waits 5 ms before each answer)
#   SECONDS_EACH=60 bench/cli-speed.sh     (length of each poll run; default 20 s)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
answer_ms=${ANSWER_MS:-0}
each=${SECONDS_EACH:-20}
cli=$build/kv5826r-cli
sim=$build/kv5826r-sim
for exe in "$cli" "$sim"; do
    [ -x "$exe" ] || { echo "cli-speed: $exe not built (cmake --build $build)" >&2; exit 2; }
done

work=$(mktemp -d)
simpid=
stop_sim() {
    if [ -n "$simpid" ]; then
        kill "$simpid" 2>/dev/null || true
        wait "$simpid" 2>/dev/null || true
    fi
    simpid=
}
cleanup() {
    stop_sim
    rm -rf "$work"
}
trap cleanup EXIT

# start_sim BAUD ARGS...: the simulator on $work/COM1, pacing the whole line at BAUD.
start_sim() {
    stop_sim
    local baud=$1
    shift
    rm -f "$work/ready"
    "$sim" --pty "$work/COM1" --baud "$baud" --pace --delay-ms "$answer_ms" --reg 0=8000 "$@" >"$work/ready" &
    simpid=$!
    for _ in $(seq 100); do grep -q '^ready' "$work/ready" 2>/dev/null && break; sleep 0.05; done
}

now_us() { echo $(($(date +%s%N) / 1000)); }

# Line time in ms of one exchange: request and reply bytes at 10 bits, the silence after each
# (3.5 characters, 1.75 ms above 19200) and the module's answer time.
exchange_ms() { # BAUD REQUEST_BYTES REPLY_BYTES
    awk -v b="$1" -v q="$2" -v r="$3" -v a="$answer_ms" 'BEGIN {
        gap = (b > 19200) ? 1.75 : 35000 / b
        printf "%.3f", (q + r) * 10000 / b + 2 * gap + a }'
}

# Seconds of day from the companion's ISO time stamps: samples per second from the first to
# the last, so the start of the program does not count.
rate_of() { # CSV
    awk -F, 'NR > 1 && $2 == "ok" {
        split($1, t, "T"); split(t[2], c, ":"); s = c[1] * 3600 + c[2] * 60 + c[3]
        if (n == 0) first = s; last = s; n++ }
        END { if (n > 1) { d = last - first; if (d < 0) d += 86400; printf "%.1f %d\n", (n - 1) / d, n } else print "0 0" }' "$1"
}

echo "kv5826r-cli over kv5826r-sim --pace (module answer time ${answer_ms} ms)"

# poll as fast as the line allows.
interval=0
refused=$("$cli" --port /dev/null poll --interval 0 --samples 1 2>&1 || true)
if [[ $refused == *"--interval '0'"* ]]; then
    interval=50
    echo "  poll: this build refuses --interval 0; measured at --interval 50 instead"
fi
for baud in 9600 19200; do
    start_sim "$baud"
    timeout -s INT "$each" "$cli" --port "$work/COM1" --baud "$baud" poll --interval "$interval" >"$work/poll.csv" 2>/dev/null || true
    read -r rate n < <(rate_of "$work/poll.csv")
    ms=$(exchange_ms "$baud" 8 7)
    awk -v r="$rate" -v n="$n" -v ms="$ms" -v b="$baud" -v i="$interval" 'BEGIN {
        lim = 1000 / ms
        printf "  poll --interval %d at %5d: %6.1f samples/s (%d samples); the line allows %.1f/s (%.2f ms each): %.2f x, goal >= 0.9: %s\n",
               i, b, r, n, lim, ms, r / lim, (i > 0 ? "not measured (the interval, not the line, sets the pace)" : (r >= 0.9 * lim ? "met" : "NOT met")) }'
done

# CPU per sample, one process each on the same simulator at 19200.
start_sim 19200
cpu_of() { # OUTFILE CMD...: user + system seconds of CMD (wait4, to the microsecond), stopped by SIGINT after $each s
    local out=$1
    shift
    python3 - "$each" "$out" "$@" <<'PY'
import os, signal, subprocess, sys, time
each, out, cmd = float(sys.argv[1]), sys.argv[2], sys.argv[3:]
with open(out, "wb") as f:
    p = subprocess.Popen(cmd, stdout=f, stderr=subprocess.DEVNULL)
    end = time.monotonic() + each
    pid = 0
    while pid == 0 and time.monotonic() < end:
        time.sleep(0.01)
        pid, _, ru = os.wait4(p.pid, os.WNOHANG)
    if pid == 0:
        os.kill(p.pid, signal.SIGINT)
        _, _, ru = os.wait4(p.pid, 0)
print("%.6f" % (ru.ru_utime + ru.ru_stime))
PY
}
cli_cpu=$(cpu_of "$work/cli.csv" "$cli" --port "$work/COM1" --baud 19200 poll --interval 50)
cli_n=$(awk -F, 'NR > 1 && $2 == "ok"' "$work/cli.csv" | wc -l)
# The start of each program alone (one sample), to tell it from the cost of a sample.
cli_start=$(cpu_of /dev/null "$cli" --port "$work/COM1" --baud 19200 poll --samples 1)
if command -v mbpoll >/dev/null; then
    mb_cpu=$(cpu_of "$work/mbpoll.txt" mbpoll -m rtu -b 19200 -P none -a 1 -r 1 -c 1 -t 4 -l 50 "$work/COM1")
    mb_n=$(grep -c '^\[1\]:' "$work/mbpoll.txt" || true)
    mb_start=$(cpu_of /dev/null mbpoll -m rtu -b 19200 -P none -a 1 -r 1 -c 1 -t 4 -1 "$work/COM1")
    awk -v c="$cli_cpu" -v cn="$cli_n" -v m="$mb_cpu" -v mn="$mb_n" -v cs="$cli_start" -v ms="$mb_start" -v s="$each" 'BEGIN {
        a = (cn > 0) ? c / cn * 1e6 : 0; b = (mn > 0) ? m / mn * 1e6 : 0
        printf "  CPU per sample at 50 ms, %d s each: kv5826r-cli %.0f us (%d samples), mbpoll %.0f us (%d samples): %.2f x, goal <= 1.5: %s\n",
               s, a, cn, b, mn, (b > 0 ? a / b : 0), (b > 0 && a <= 1.5 * b ? "met" : "NOT met")
        a2 = (cn > 1) ? (c - cs) / (cn - 1) * 1e6 : 0; b2 = (mn > 1) ? (m - ms) / (mn - 1) * 1e6 : 0
        printf "    without the start (kv5826r-cli %.1f ms, mbpoll %.1f ms): %.0f us beside %.0f us: %.2f x\n",
               cs * 1e3, ms * 1e3, a2, b2, (b2 > 0 ? a2 / b2 : 0) }'
else
    awk -v c="$cli_cpu" -v cn="$cli_n" 'BEGIN {
        printf "  CPU per sample at 50 ms: kv5826r-cli %.0f us (%d samples); mbpoll not installed\n", c / cn * 1e6, cn }'
fi

# find: a module at 38400, heard only at its own rate.
start_sim 38400 --strict-baud --addr 7
t0=$(now_us)
found=$("$cli" --port "$work/COM1" find 2>&1 || true)
t1=$(now_us)
awk -v us="$((t1 - t0))" -v f="$found" 'BEGIN {
    printf "  find, module at 38400: %.3f s (%s), goal < 1 s: %s\n", us / 1e6, f, (us < 1e6 ? "met" : "NOT met") }'
t0=$(now_us)
found=$("$cli" --port "$work/COM1" find --scan 2>/dev/null | tr '\n' ';' || true)
t1=$(now_us)
awk -v us="$((t1 - t0))" -v f="$found" 'BEGIN {
    printf "  find --scan, 1-249 at 9600, 19200, 38400: %.2f s (%s), goal < 25 s: %s\n", us / 1e6, f,
           (us < 25e6 ? "met" : "NOT met") }'
# The same scan with a 5 ms answer window, as an adapter with a 1 ms latency timer allows
# (find's default follows the timer): beside the line time of its 747 probes alone.
t0=$(now_us)
found=$("$cli" --port "$work/COM1" find --scan --answer-ms 5 2>/dev/null | tr '\n' ';' || true)
t1=$(now_us)
line=$(awk -v a="$(exchange_ms 9600 8 7)" -v b="$(exchange_ms 19200 8 7)" -v c="$(exchange_ms 38400 8 7)" \
    'BEGIN { printf "%.3f", 249 * (a + b + c) / 1000 }')
awk -v us="$((t1 - t0))" -v f="$found" -v line="$line" 'BEGIN {
    printf "  find --scan --answer-ms 5, 1-249 at 9600, 19200, 38400: %.2f s (%s); the line time alone %.2f s: %.2f x\n",
           us / 1e6, f, line, us / 1e6 / line }'

# provision of one unit at 19200.
if "$cli" --help 2>/dev/null | grep -q '^ *provision'; then
    {
        printf '24\r\n'
        for p in $(seq 1 24); do printf '"28 FF %02X 1E 02 00 00 %02X"\r\n' "$p" "$((p * 7 % 256))"; done
    } >"$work/serials.txt"
    start_sim 19200
    timeout_ms=500
    retries=2
    t0=$(now_us)
    code=0
    "$cli" --port "$work/COM1" --baud 19200 --timeout "$timeout_ms" --retries "$retries" provision --addr 1 \
        --set-address 2 --serials "$work/serials.txt" --expect 8 --tolerance 0.5 --samples 10 >/dev/null 2>&1 || code=$?
    t1=$(now_us)
    # The unit heard at its address first (a register read); the new address asked once and
    # silent: the wait for a late answer (twice the time-out after the read went out) before the
    # change may go; the change and its read-back, 24 writes and 24 read-backs, 10 register reads.
    line=$(awk -v a="$(exchange_ms 19200 8 8)" -v b="$(exchange_ms 19200 8 7)" -v w="$(exchange_ms 19200 14 14)" \
        -v r="$(exchange_ms 19200 8 13)" -v silent="$((2 * timeout_ms))" \
        'BEGIN { printf "%.3f", (b + silent + a + b + 24 * (w + r) + 10 * b) / 1000 }')
    awk -v us="$((t1 - t0))" -v line="$line" -v code="$code" 'BEGIN {
        t = us / 1e6
        printf "  provision of one unit at 19200 (exit %d): %.2f s; its line time %.2f s: %.2f x, goal <= 1.2: %s\n",
               code, t, line, t / line, (t <= 1.2 * line ? "met" : "NOT met") }'
else
    echo "  provision: not in this build, skipped"
fi

# The same companion through a serial device server (ser2net), when it is installed.
if command -v ser2net >/dev/null; then
    "$here/bench/net-speed.sh" "$build"
else
    echo "  through ser2net: not installed (tools/install-deps.sh test), skipped"
fi
