#!/bin/bash
# The companion through ser2net (Debian's, 4.x) in front of the simulator's pty, beside the same
# work on the pty directly, back to back in one run, each figure beside what the line allows:
#   - one register read at 19200 with the module's replies split byte by byte (--split): the
#     time from a request to the next one at the module (poll --interval 0), median and p99,
#     on the pty and over raw TCP, and how many of the reads were decoded;
#   - poll as fast as the line allows over raw TCP at 9600 and 19200, beside the pty;
#   - what ser2net's default chardelay costs, and what an accepter without nodelay costs;
#   - find of a module at 38400 over RFC 2217 beside find on the pty.
# Times come from the simulator's log (the monotonic clock, to the microsecond).
#
#   bench/net-speed.sh [BUILD_DIR]   (default: build)
#   READS=2000 bench/net-speed.sh    (reads per run; default 1000)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
reads=${READS:-1000}
cli=$build/kv5826r-cli
sim=$build/kv5826r-sim
for exe in "$cli" "$sim"; do
    [ -x "$exe" ] || { echo "net-speed: $exe not built (cmake --build $build)" >&2; exit 2; }
done
command -v ser2net >/dev/null || { echo "net-speed: ser2net not installed (tools/install-deps.sh test)" >&2; exit 2; }

work=$(mktemp -d)
simpid=
netpid=
stop_sim() {
    if [ -n "$simpid" ]; then
        kill "$simpid" 2>/dev/null || true
        wait "$simpid" 2>/dev/null || true
    fi
    simpid=
}
stop_net() {
    if [ -n "$netpid" ]; then
        kill "$netpid" 2>/dev/null || true
        wait "$netpid" 2>/dev/null || true
    fi
    netpid=
}
cleanup() {
    stop_net
    stop_sim
    rm -rf "$work"
}
trap cleanup EXIT

# start_sim BAUD ARGS...: the simulator on $work/COM1, pacing the whole line at BAUD (unless
# $pace is empty).
pace=--pace
start_sim() {
    stop_sim
    local baud=$1
    shift
    rm -f "$work/ready"
    "$sim" --pty "$work/COM1" --baud "$baud" ${pace:+"$pace"} --reg 0=8000 --log "$work/sim.log" "$@" >"$work/ready" &
    simpid=$!
    for _ in $(seq 100); do grep -q '^ready' "$work/ready" 2>/dev/null && break; sleep 0.05; done
}

# Whether anything listens on TCP port $1 (state 0A in /proc/net/tcp).
listening() {
    local hex
    hex=$(printf ':%04X' "$1")
    awk -v p="$hex" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# start_net RAW_ACCEPTER_OPTS CHARDELAY: ser2net in front of the pty, a raw accepter on
# $raw and an RFC 2217 one on $rfc, both on 127.0.0.1 at ports nothing listens on.
start_net() {
    stop_net
    local opts=$1 chardelay=$2
    for _ in $(seq 5); do
        raw=$((20000 + RANDOM % 40000))
        rfc=$((raw + 1))
        listening "$raw" || listening "$rfc" || break
    done
    local options=""
    [ "$chardelay" = default ] || options=$'    options:\n      chardelay: false\n'
    {
        printf '%%YAML 1.1\n---\n'
        printf 'connection: &raw\n    accepter: %s,127.0.0.1,%d\n' "$opts" "$raw"
        printf '    connector: serialdev,%s,19200n81,local\n%s' "$work/COM1" "$options"
        printf 'connection: &rfc2217\n    accepter: telnet(rfc2217),%s,127.0.0.1,%d\n' "$opts" "$rfc"
        printf '    connector: serialdev,%s,19200n81,local\n%s' "$work/COM1" "$options"
    } >"$work/ser2net.yaml"
    ser2net -n -u -c "$work/ser2net.yaml" >"$work/ser2net.out" 2>&1 &
    netpid=$!
    for _ in $(seq 200); do listening "$raw" && listening "$rfc" && return 0; sleep 0.05; done
    echo "net-speed: ser2net does not listen on $raw and $rfc: $(cat "$work/ser2net.out")" >&2
    exit 1
}

# reads PORT BAUD: $reads register reads as fast as the line allows; prints the median and the
# p99 of the time from one request to the next at the module (ms), the reads per second from
# the first request to the last, and the samples decoded.
reads() {
    local port=$1 baud=$2 from ok
    from=$(($(wc -l <"$work/sim.log") + 1))
    ok=$("$cli" --port "$port" --baud "$baud" poll --interval 0 --samples "$reads" 2>/dev/null |
        awk -F, 'NR > 1 && $2 == "ok"' | wc -l || true)
    tail -n +"$from" "$work/sim.log" | grep '"dir":"rx"' |
        sed 's/.*"mono_us":\([0-9]*\).*/\1/' |
        awk 'NR > 1 { print ($1 - prev) / 1000 } { prev = $1 }' | sort -g |
        awk -v ok="$ok" '{ v[NR] = $1; s += $1 }
            END { if (NR == 0) { print "0 0 0", ok; exit }
                  m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.99 + 0.5) > 0 ? int(NR * 0.99 + 0.5) : 1]
                  printf "%.3f %.3f %.1f %d\n", m, p, NR * 1000 / s, ok }'
}

# Line time in ms of one exchange: request and reply bytes at 10 bits, the silence after each.
exchange_ms() { # BAUD REQUEST_BYTES REPLY_BYTES
    awk -v b="$1" -v q="$2" -v r="$3" 'BEGIN {
        gap = (b > 19200) ? 1.75 : 35000 / b
        printf "%.3f", (q + r) * 10000 / b + 2 * gap }'
}

now_us() { echo $(($(date +%s%N) / 1000)); }

echo "kv5826r-cli through $(ser2net -v 2>&1 | head -1) over kv5826r-sim --pace, beside the pty ($reads reads a run)"
echo "  (the machine is shared: figures are noisy; medians, and compare within one run)"

# One register read, the module answering at once: the round trip is what the software on the
# way adds, the line's time left out. Then with its replies split byte by byte (5 ms apart,
# each piece a TCP segment of its own): what counts there is that every read is decoded.
pace=
start_sim 19200
pace=--pace
start_net 'tcp(nodelay)' off
read -r pm pp _ pok < <(reads "$work/COM1" 19200)
read -r tm tp _ tok < <(reads "tcp://127.0.0.1:$raw" 19200)
pace=
start_sim 19200 --split
pace=--pace
read -r spm spp _ spok < <(reads "$work/COM1" 19200)
read -r stm stp _ stok < <(reads "tcp://127.0.0.1:$raw" 19200)
awk -v pm="$pm" -v pp="$pp" -v tm="$tm" -v tp="$tp" -v pok="$pok" -v tok="$tok" -v n="$reads" \
    -v spm="$spm" -v spp="$spp" -v stm="$stm" -v stp="$stp" -v spok="$spok" -v stok="$stok" 'BEGIN {
    printf "  one read, the module answering at once (request to next request at the module):\n"
    printf "    pty %.3f ms median, %.3f p99; raw TCP %.3f ms median, %.3f p99: %+.3f ms at the median, goal <= +0.5: %s\n",
           pm, pp, tm, tp, tm - pm, (tm - pm <= 0.5 ? "met" : "NOT met")
    printf "    decoded: pty %d of %d, raw TCP %d of %d\n", pok, n, tok, n
    printf "  the same with --split: pty %.3f ms median, %.3f p99; raw TCP %.3f ms median, %.3f p99 (%+.3f ms)\n",
           spm, spp, stm, stp, stm - spm
    printf "    decoded: pty %d of %d, raw TCP %d of %d, goal %d of %d: %s\n", spok, n, stok, n, n, n,
           (stok == n ? "met" : "NOT met") }'

# poll as fast as the line allows, over raw TCP beside the pty.
for baud in 9600 19200; do
    start_sim "$baud"
    read -r _ _ prate _ < <(reads "$work/COM1" "$baud")
    read -r _ _ trate tok < <(reads "tcp://127.0.0.1:$raw" "$baud")
    awk -v p="$prate" -v t="$trate" -v n="$tok" -v ms="$(exchange_ms "$baud" 8 7)" -v b="$baud" 'BEGIN {
        lim = 1000 / ms
        printf "  poll --interval 0 at %5d over raw TCP: %6.1f reads/s (%d decoded); the line allows %.1f/s: %.2f x, goal >= 0.9: %s (pty %.1f/s, %.2f x)\n",
               b, t, n, lim, t / lim, (t >= 0.9 * lim ? "met" : "NOT met"), p, p / lim }'
done

# What ser2net's defaults cost: chardelay on, or an accepter without nodelay.
start_sim 19200
lim=$(awk -v ms="$(exchange_ms 19200 8 7)" 'BEGIN { printf "%.3f", 1000 / ms }')
read -r bm _ brate _ < <(reads "tcp://127.0.0.1:$raw" 19200)
for variant in "tcp(nodelay) default:chardelay on (ser2net's default)" "tcp off:tcp without nodelay"; do
    opts=${variant%% *}
    rest=${variant#* }
    chardelay=${rest%%:*}
    what=${rest#*:}
    start_net "$opts" "$chardelay"
    read -r vm vp vrate vok < <(reads "tcp://127.0.0.1:$raw" 19200)
    awk -v w="$what" -v bm="$bm" -v br="$brate" -v m="$vm" -v p="$vp" -v r="$vrate" -v ok="$vok" -v n="$reads" \
        -v lim="$lim" 'BEGIN {
        printf "  %-34s at 19200: %.3f ms median (%+.3f ms), %.3f p99, %.1f reads/s: %.2f x the line (%.2f x with both set), %d of %d decoded\n",
               w, m, m - bm, p, r, r / lim, br / lim, ok, n }'
done

# find: a module at 38400, heard only at its own rate; on the pty, then over RFC 2217.
start_sim 38400 --strict-baud --addr 7
start_net 'tcp(nodelay)' off
t0=$(now_us)
found=$("$cli" --port "$work/COM1" find 2>&1 | tr '\n' ';' || true)
t1=$(now_us)
t2=$(now_us)
rfound=$("$cli" --port "rfc2217://127.0.0.1:$rfc" find 2>&1 | tr '\n' ';' || true)
t3=$(now_us)
awk -v a="$((t1 - t0))" -v b="$((t3 - t2))" -v f="$found" -v g="$rfound" 'BEGIN {
    printf "  find, module at 38400: pty %.3f s (%s), goal < 1 s: %s\n", a / 1e6, f, (a < 1e6 ? "met" : "NOT met")
    printf "    over RFC 2217: %.3f s (%s), %.2f x the pty, goal < 1 s: %s\n", b / 1e6, g, b / a, (b < 1e6 ? "met" : "NOT met") }'
