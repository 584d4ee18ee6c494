#!/usr/bin/env bash
# records push at the scale of a line: 20 stations push 5 000 records each into one PostgreSQL
# server at once, each file also holding 250 lines of the next station's (pushed twice, at the
# same time). Then checks that none was lost or doubled, prints records per second, and times
# records find of one serial number among the 100 000 records, and streams 10^6 runs out with
# records export --db within 100 MB.
# records find of one serial number among the 100 000 records. Last, records summary --db over
# 10^6 runs against the server's own time for its statement, and the companion's memory.
#   bench/records-bench.sh [BUILD_DIR]      (default: build)
# Needs the PostgreSQL server's programs (Debian: postgresql); as root the server runs as the
# user postgres (or nobody).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cli="$build/kv5826r-cli"
[ -x "$cli" ] || { echo "records-bench.sh: no $cli (build it first)" >&2; exit 2; }
pgbin=${KV5826R_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
[ -x "$pgbin/pg_ctl" ] || { echo "records-bench.sh: no PostgreSQL server programs (apt-get install postgresql)" >&2; exit 2; }
stations=20 per=5000 twice=250 port=54330

work=$(mktemp -d /tmp/kv-records-bench-XXXXXX)
as=()
if [ "$(id -u)" -eq 0 ]; then
  user=postgres; id "$user" >/dev/null 2>&1 || user=nobody
  chown "$user" "$work"
  as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
fi
chmod 755 "$work"
cleanup() {
  "${as[@]}" "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"${as[@]}" "$pgbin/initdb" -D "$work/data" -U postgres --auth=trust --no-sync >/dev/null
"${as[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
  -o "-k $work -p $port -c listen_addresses='' -c max_connections=50" start >/dev/null
url="host=$work port=$port user=postgres dbname=postgres"
sql() { "$pgbin/psql" -X -A -t -q "$url" -c "$1"; }

# Station k's own records, then the first $twice of station k+1's.
mkdir -p "$work/files"
for ((k = 0; k < stations; ++k)); do
  awk -v k="$k" -v per="$per" 'BEGIN {
    for (i = 0; i < per; ++i) {
      n = k * per + i
      s1 = sprintf("28 %02X %02X %02X 02 00 00 5A", int(n / 65536) % 256, int(n / 256) % 256, n % 256)
      s2 = sprintf("28 %02X %02X %02X 03 00 00 8B", int(n / 65536) % 256, int(n / 256) % 256, n % 256)
      printf "{\"id\":\"bench-%06d\",\"unit\":\"U%06d\",\"time\":\"2026-12-%02dT%02d:%02d:%02d.000Z\",\"host\":\"st-%02d\",", \
        n, n, 1 + n % 28, int(n / 3600) % 24, int(n / 60) % 60, n % 60, k
      printf "\"command\":\"provision\",\"exit\":%d,\"args\":[],\"baud\":19200,", (n % 50 == 0)
      printf "\"positions\":[{\"position\":1,\"serial\":\"%s\",\"state\":\"verified\",\"try\":1},", s1
      printf "{\"position\":2,\"serial\":\"%s\",\"state\":\"verified\",\"try\":1}],", s2
      printf "\"readings\":[{\"mv\":%.3f,\"raw\":%d,\"sample\":1}],", 8 + (n % 7 - 3) / 1000, 8000 + n % 7 - 3
      printf "\"steps\":[{\"ok\":true,\"step\":\"serials\"},{\"ok\":%s,\"step\":\"expect\"}],\"reason\":\"ok\"}\n", \
        (n % 50 == 0) ? "false" : "true"
    }
  }' > "$work/files/st-$k.jsonl"
done
for ((k = 0; k < stations; ++k)); do
  head -n "$twice" "$work/files/st-$(((k + 1) % stations)).jsonl" >> "$work/files/st-$k.jsonl"
done
lines=$(cat "$work/files"/*.jsonl | wc -l)

start=$(date +%s.%N)
pids=()
for ((k = 0; k < stations; ++k)); do
  "$cli" records push "$url" "$work/files/st-$k.jsonl" > "$work/push-$k.out" 2>&1 &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
end=$(date +%s.%N)
[ "$failed" -eq 0 ] || { echo "records-bench.sh: $failed pushes failed:" >&2; cat "$work"/push-*.out >&2; exit 1; }

runs=$(sql "SELECT count(*) FROM kv5826r_runs")
positions=$(sql "SELECT count(*) FROM kv5826r_positions")
doubled=$(sql "SELECT count(*) FROM (SELECT 1 FROM kv5826r_positions GROUP BY id, position HAVING count(*) > 1) d")
want=$((stations * per))
calc() { awk "BEGIN { print $1 }"; }
secs=$(calc "$end - $start")
printf 'push: %d lines from %d files at once in %.2f s: %.0f records/s; stored %d runs (expected %d), %d positions (expected %d), %d doubled\n' \
  "$lines" "$stations" "$secs" "$(calc "$lines / $secs")" "$runs" "$want" "$positions" $((2 * want)) "$doubled"
[ "$runs" -eq "$want" ] && [ "$positions" -eq $((2 * want)) ] && [ "$doubled" -eq 0 ] ||
  { echo "records-bench.sh: records lost or doubled" >&2; exit 1; }

# One serial number: the server's own time for each statement find sends (from its log), and
# the whole command's.
sql "ANALYZE" >/dev/null
sql "ALTER SYSTEM SET log_min_duration_statement = 0" >/dev/null
sql "SELECT pg_reload_conf()" >/dev/null
sleep 0.5
serial="28 01 86 9F 03 00 00 8B" # record 99999's second sensor
best=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  s=$(date +%s.%N)
  "$cli" records find "$serial" --db "$url" > "$work/find.out"
  e=$(date +%s.%N)
  t=$(calc "($e - $s) * 1000")
  if [ -z "$best" ] || [ "$(calc "$t < $best")" -eq 1 ]; then best=$t; fi
done
server=$(grep -E 'duration: [0-9.]+ ms .*kv5826r_positions WHERE serial' "$work/server.log" |
  sed -E 's/.*duration: ([0-9.]+) ms.*/\1/' | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[NR] }')
found=$(wc -l < "$work/find.out")
printf 'find: one serial among %d records: %s ms on the server (fastest, slowest of 10), %.1f ms for the whole command (best of 10, process start included); %d run found\n' \
  "$runs" "${server/ /, }" "$best" "$found"

# records export --db streams: 10^6 runs (the 100 000 pushed and 900 000 made by the server)
# through a cursor, the companion's peak memory (VmHWM) against a bound of 100 MB.
sql "INSERT INTO kv5826r_runs (id, time, host, unit, command, exit, record)
     SELECT 'many-' || g, t, 'st-' || g % 20, 'M' || g, 'provision', (g % 50 = 0)::int,
       jsonb_build_object('id', 'many-' || g, 'time', to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'),
         'host', 'st-' || g % 20, 'unit', 'M' || g, 'command', 'provision', 'exit', (g % 50 = 0)::int,
         'duration_ms', 900, 'reason', 'ok', 'stats', jsonb_build_object('expect', 8, 'tolerance', 0.05),
         'positions', jsonb_build_array(jsonb_build_object('position', 1, 'serial', '28FF641E0200005A', 'state', 'verified')),
         'readings', jsonb_build_array(jsonb_build_object('sample', 1, 'mv', 8 + (g % 7 - 3) / 1000.0)),
         'steps', jsonb_build_array(jsonb_build_object('step', 'serials', 'ok', true),
                                    jsonb_build_object('step', 'expect', 'ok', g % 50 <> 0)))
     FROM generate_series(1, 900000) g, LATERAL (SELECT timestamptz '2026-11-01' + g * interval '1 s' AS t) x" >/dev/null
sql "ANALYZE kv5826r_runs" >/dev/null
total=$(sql "SELECT count(*) FROM kv5826r_runs")
# The peak memory of a command, sampled every 0.2 s from /proc while it runs.
peakOf() {
  "$@" &
  local pid=$! peak=0 kb
  while kill -0 "$pid" 2>/dev/null; do
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$kb" ] && [ "$kb" -gt "$peak" ] && peak=$kb
    sleep 0.2
  done
  wait "$pid" || return 1
  echo "$peak"
}
for format in csv junit; do
  s=$(date +%s.%N)
  peak=$(peakOf sh -c 'exec "$0" records export --format "$1" --db "$2" > "$3"' "$cli" "$format" "$url" "$work/export.out") ||
    { echo "records-bench.sh: records export --format $format failed" >&2; exit 1; }
  e=$(date +%s.%N)
  printf 'export %s: %d runs from the database in %.1f s, %d MB of output, peak memory %.1f MB (bound 100 MB)\n' \
    "$format" "$total" "$(calc "$e - $s")" $(($(stat -c %s "$work/export.out") >> 20)) "$(calc "$peak / 1024")"
  [ "$peak" -lt 102400 ] || { echo "records-bench.sh: export took more than 100 MB" >&2; exit 1; }
done
# The report keeps a few figures per unit: its memory grows with the units, here 10^6 of them.
s=$(date +%s.%N)
peak=$(peakOf "$cli" records report --db "$url" -o "$work/report.html") ||
  { echo "records-bench.sh: records report failed" >&2; exit 1; }
e=$(date +%s.%N)
printf 'report: %d runs (as many units) from the database in %.1f s, peak memory %.1f MB\n' \
  "$total" "$(calc "$e - $s")" "$(calc "$peak / 1024")"
# summary --db over 10^6 runs of 20 stations in a database of its own: 900 000 provisions of
# 300 000 units (five readings each, one in 17 failed, one in 101 refused) and 100 000 reads.
sql "CREATE DATABASE summary" >/dev/null
surl="host=$work port=$port user=postgres dbname=summary"
: > "$work/empty.jsonl"
"$cli" records push "$surl" "$work/empty.jsonl" >/dev/null
"$pgbin/psql" -X -q "$surl" -c "
INSERT INTO kv5826r_runs (id, time, host, unit, command, exit, record, station)
SELECT 's' || n, t, h, u, c, e,
       jsonb_build_object('id', 's' || n, 'time', t, 'host', h, 'unit', u, 'command', c, 'exit', e,
         'options', jsonb_build_object('expect', '8', 'tolerance', '0.5'),
         'readings', CASE WHEN c = 'provision' AND e <> 2 THEN jsonb_build_array(
           jsonb_build_object('sample', 1, 'mv', 8 + (n % 7 - 3) / 100.0),
           jsonb_build_object('sample', 2, 'mv', 8 + (n % 5 - 2) / 100.0),
           jsonb_build_object('sample', 3, 'mv', 8 + (n % 3 - 1) / 100.0),
           jsonb_build_object('sample', 4, 'mv', 8 + (n % 11 - 5) / 100.0),
           jsonb_build_object('sample', 5, 'mv', 8 + (n % 13 - 6) / 100.0)) END,
         'steps', jsonb_build_array(jsonb_build_object('step', 'serials', 'ok', true),
                                    jsonb_build_object('step', 'expect', 'ok', e = 0))),
       h
FROM (SELECT n, timestamptz '2026-01-01' + n * interval '20 s' AS t, 'st-' || (n % 20) AS h,
             'U' || (n % 300000) AS u, CASE WHEN n % 10 = 9 THEN 'read' ELSE 'provision' END AS c,
             CASE WHEN n % 101 = 0 THEN 2 WHEN n % 17 = 0 THEN 1 ELSE 0 END AS e
      FROM generate_series(1, 1000000) n) x;
ANALYZE;"
sbest="" rss=0
for _ in 1 2 3; do
  s=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/summary.rss" "$cli" --json records summary --db "$surl" > "$work/summary.out"
  e=$(date +%s.%N)
  t=$(calc "($e - $s) * 1000")
  if [ -z "$sbest" ] || [ "$(calc "$t < $sbest")" -eq 1 ]; then sbest=$t; fi
  m=$(cat "$work/summary.rss")
  [ "$m" -gt "$rss" ] && rss=$m
done
sserver=$(grep -E 'duration: [0-9.]+ ms +execute [^:]*: WITH r AS MATERIALIZED' "$work/server.log" |
  sed -E 's/.*duration: ([0-9.]+) ms.*/\1/' | sort -g | head -1)
provisions=$(grep -o '"provisions":[0-9]*' "$work/summary.out" | head -1 | grep -o '[0-9]*$')
printf 'summary: 10^6 runs (%s tested provisions): %.0f ms for the whole command (best of 3), %.0f ms for its statement alone on the server (fastest): %.2f times; %d MB at most in the companion\n' \
  "$provisions" "$sbest" "$sserver" "$(calc "$sbest / $sserver")" $((rss / 1024))
[ "$(calc "$sbest <= 2 * $sserver")" -eq 1 ] && [ "$rss" -lt $((100 * 1024)) ] ||
  { echo "records-bench.sh: summary over its bound (2 x the statement's time, 100 MB)" >&2; exit 1; }
