#!/usr/bin/env bash
# Lists while a snapshot older than every write is held: the latency of
# GET /cities?limit=1 (wrk, p50 and p99; its count is the kept one) on an
# idle database; while pgbench inserts into cities (one row a transaction,
# the statement POST /cities runs); and while it inserts and one session
# sits idle in a REPEATABLE READ transaction for the whole hold (vacuum then
# frees no folded delta), measured over the hold's last part. Also pgbench's
# inserts/s alone (what the counts cost writers, against another build).
# Each figure of a load is its p50 as a multiple of the idle one (goal: 2).
#   bench/snapshot.sh [seconds held] [writers] [inserts/s] [list connections]   (60 16 29000 4)
# BUILD selects the build folder (default: build). Pinned with taskset:
# PostgreSQL on cores 0-5 and the service on 9-10 (PG_CPUS, SVC_CPUS),
# pgbench on 6-8, wrk on 11.
source "$(dirname "$0")/common.sh"
held=${1:-60}
writers=${2:-16}
rate=${3:-29000}  # of the loads (pgbench -R): inserting alone, as fast as it goes
conc=${4:-4}
rows=10000
measured=$((held < 30 ? held / 2 : 15))  # the last seconds of the hold

chmod 755 "$work"
build_bench
PG_CPUS=${PG_CPUS:-0-5} SVC_CPUS=${SVC_CPUS:-9-10}
start_pg
start_service "$(bench_config)" -migrate
for _ in $(seq 200); do  # the counts follow the tables
  [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_trigger WHERE tgname = 'portal_count_insert'")" -ge 17 ] && break
  sleep 0.1
done
psql -q "$PG_DSN" -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, i % 34 FROM generate_series(1, $rows) i" \
  -c "VACUUM ANALYZE cities"
[ "$(curl -s "http://127.0.0.1:$SVC_PORT/cities?limit=1" | grep -o '"count":[0-9]*')" = "\"count\":$rows" ] ||
  { echo "snapshot: the list does not count $rows rows" >&2; exit 1; }

echo "INSERT INTO cities (city_name, prov_id) VALUES ('written', 1);" >"$work/insert.sql"
insert() {  # insert SECONDS [pgbench args] -> pgbench's tps
  local secs=$1; shift
  taskset -c 6-8 pgbench -n -M prepared -c "$writers" -j 3 -T "$secs" "$@" -f "$work/insert.sql" -h 127.0.0.1 -p "$PG_PORT" \
    -U postgres bench 2>/dev/null | awk '/^tps = / {printf "%d\n", $3}'
}
list() {  # list SECONDS -> "p50 p99" in ms
  taskset -c 11 wrk -t1 -c"$conc" -d"${1}s" --latency "http://127.0.0.1:$SVC_PORT/cities?limit=1" |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; return v * 1000 }
         $1 == "50%" {p50 = ms($2)} $1 == "99%" {p99 = ms($2)} END {printf "%.3f %.3f\n", p50, p99}'
}
deltas() { psql -tA "$PG_DSN" -c "SELECT pg_size_pretty(pg_total_relation_size('portal_counts.deltas'))"; }

list 2 >/dev/null  # warm-up
read -r idle idle99 < <(list 10)
alone=$(insert 20)
insert 25 -R "$rate" >"$work/tps.writing" &
sleep 3
read -r writing writing99 < <(list 20)
wait $!
# One session takes a snapshot and holds it, idle, for the whole hold.
{ echo "BEGIN ISOLATION LEVEL REPEATABLE READ;"; echo "SELECT count(*) FROM cities;"; sleep "$((held + 2))"; echo "COMMIT;"; } |
  psql -q "$PG_DSN" >/dev/null &
holder=$!
sleep 1
insert "$held" -R "$rate" >"$work/tps.held" &
sleep "$((held - measured))"
read -r holding holding99 < <(list "$measured")
wait $!
size=$(deltas)
wait "$holder"

echo "GET /cities?limit=1 at $conc connections; pgbench inserting at $writers clients; ${held}s held"
echo "  idle:                     p50 $idle ms, p99 $idle99 ms"
echo "  writes ($(cat "$work/tps.writing") inserts/s):      p50 $writing ms, p99 $writing99 ms: $(ratio "$writing" "$idle") x idle"
echo "  writes ($(cat "$work/tps.held") inserts/s) and a snapshot held ${held}s (its last ${measured}s): p50 $holding ms," \
     "p99 $holding99 ms: $(ratio "$holding" "$idle") x idle; deltas $size at the end"
echo "  pgbench inserting alone: $alone inserts/s"
