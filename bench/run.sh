#!/usr/bin/env bash
# The whole benchmark in one run: builds the optimised binary, starts
# PostgreSQL on loopback (fsync off, as scripts/pg-start runs it; synchronous
# commit on), fills 10,000 cities and 1,000 articles, then in each round and
# for each mode of the service (default, prefork) measures:
#   GET /cities/:id (random ids)   pgbench -M prepared, the same SELECT, at 4, 16 and 64 clients
#                                  (and eight of them to a pipeline, for scale)
#   GET /cities?limit=10&page=N    pgbench, count + page, at 4, 16 and 64 clients
#   POST /cities                   pgbench, the same INSERT, at 4, 16 and 64 clients
#   GET /ping                      nginx (2 workers)
# then the service at 16, 64 and 256 clients (wrk -t2), each figure as a
# fraction of the reference's best in the same round and mode (for /ping,
# of nginx at the same number of clients); the cities table is reset to its
# 10,000 rows before every run. Also the resident memory: idle, peak, and
# with 10,000 idle keep-alive connections open. Every run reports the
# machine's CPU time per request. Prints each round, then the medians.
#   bench/run.sh [seconds] [rounds] [db.postgres extra lines]      (6 3 "")
source "$(dirname "$0")/common.sh"
secs=${1:-6}
rounds=${2:-3}
pg_extra=${3:-}
ours_clients=(16 64 256)
ref_clients=(4 16 64)
cities=10000
articles=1000
idle_conns=10000

chmod 755 "$work"  # the cluster runs as postgres when this runs as root
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
build_bench
start_pg
psql -q "$PG_DSN" -c "ALTER SYSTEM SET synchronous_commit = on" -c "SELECT pg_reload_conf()"
start_nginx
results=$work/results.tsv
: >"$results"

config() {  # config PREFORK
  printf 'name = "portal"\nproduction = true\nprefork = %s\n[logger]\nlevel = "error"\n[db.postgres]\ndsn = "%s"\n%s' "$1" "$PG_DSN" "$pg_extra"
}

# The service and its children.
tree_pids() {
  local p=$1 c
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree_pids "$c"; done
}
# mem_kb PID FIELD: FIELD (VmRSS, VmHWM) summed over the process tree, in kB
mem_kb() {
  local total=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk -v f="$2:" '$1 == f {print $2}' /proc/"$p"/status 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Fill the tables once (the default mode's start migrates them).
start_service "$(config false)" -migrate
psql -q "$PG_DSN" <<SQL
INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, 1 + i % 34 FROM generate_series(1, $cities) i;
VACUUM ANALYZE cities;
SQL
fill_articles "$articles"
stop_service

read_scripts cities "$cities" '"id","city_name","prov_id"'
cat >"$work/post.lua" <<'LUA'
local n = 0
local headers = { ["Content-Type"] = "application/json" }
request = function()
  n = n + 1
  return wrk.format("POST", "/cities", headers, '{"city_name":"bench ' .. n .. '","prov_id":7}')
end
LUA
cat >"$work/post.sql" <<'SQL'
\set n random(1, 1000000000)
INSERT INTO "cities" ("city_name","prov_id") VALUES ('bench ' || :n, 7) RETURNING "id";
SQL

cat >"$work/by_id_pipeline.sql" <<SQL
\startpipeline
$(for _ in 1 2 3 4 5 6 7 8; do printf '\\set id random(1, %s)\nSELECT "id","city_name","prov_id" FROM "cities" WHERE "id" = :id ORDER BY "id" LIMIT 1;\n' "$cities"; done)
\endpipeline
SQL

# record ROUND TEST WHO CLIENTS RPS P50_MS P99_MS CPU_US
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"; }

# Busy time of the whole machine, in clock ticks: what the load generator, the
# server and the database spent together.
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
# cpu_us TICKS_BEFORE RPS -> microseconds of machine CPU per request over the run
cpu_us() { python3 -c "import os, sys; t = $(busy_ticks) - $1; r = float('${2:-0}' or 0)
print(f'{t * 1e6 / os.sysconf(\"SC_CLK_TCK\") / (r * $secs):.1f}' if r else '')"; }

# run_wrk ROUND TEST WHO CLIENTS URL [LUA]
run_wrk() {
  local out rps t0 args=(-t2 -c"$4" -d"${secs}s" --latency)
  [ -n "${6:-}" ] && args+=(-s "$6")
  t0=$(busy_ticks)
  out=$(wrk "${args[@]}" "$5")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  record "$1" "$2" "$3" "$4" "$rps" "$(awk '$1 == "50%" {print $2}' <<<"$out" | to_ms)" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)" "$(cpu_us "$t0" "$rps")"
}
# wrk prints 812.00us, 1.23ms, 2.00s
to_ms() { python3 -c 'import sys
v = sys.stdin.read().strip()
for u, f in (("us", 0.001), ("ms", 1), ("s", 1000)):
    if v.endswith(u): print(f"{float(v[:-len(u)]) * f:.3f}"); break
else: print("")'; }

# run_pgbench ROUND TEST WHO CLIENTS SCRIPT [STATEMENTS PER TRANSACTION]
run_pgbench() {
  local dir=$work/pgblog.$2.$1 out tps t0 per=${6:-1}
  rm -rf "$dir"; mkdir -p "$dir"; chmod 777 "$dir"
  t0=$(busy_ticks)
  out=$(cd "$dir" && pgbench -n -M prepared -c "$4" -j 2 -T "$secs" -f "$5" -l -h 127.0.0.1 -p "$PG_PORT" \
        -U postgres bench 2>/dev/null)
  read -r p50 p99 < <(cat "$dir"/pgbench_log.* | awk '{print $3}' | sort -n |
    awk '{v[NR] = $1} END {printf "%.3f %.3f\n", v[int(NR * 0.5) + 1] / 1000, v[int(NR * 0.99) + 1] / 1000}')
  tps=$(awk -v per="$per" '/^tps = / {print $3 * per}' <<<"$out")
  record "$1" "$2" "$3" "$4" "$tps" "$p50" "$p99" "$(cpu_us "$t0" "$tps")"
  rm -rf "$dir"
}

trim() { psql -q "$PG_DSN" -c "DELETE FROM cities WHERE id > $cities" -c "VACUUM ANALYZE cities"; }

# measure ROUND MODE TEST SCRIPT_SQL SCRIPT_LUA [URL_PATH]: the reference at
# its client counts, then the service at its own; each run on a reset table.
measure() {
  local c
  for c in "${ref_clients[@]}"; do trim; run_pgbench "$1" "$3" "pgbench:$2" "$c" "$work/$4"; done
  for c in "${ours_clients[@]}"; do trim; run_wrk "$1" "$3" "$2" "$c" "http://127.0.0.1:$SVC_PORT${6:-}" "$work/$5"; done
}

# Each round measures each mode after its own references, so that every
# fraction compares runs made minutes apart at most.
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds ..." >&2
  for mode in default prefork; do
    start_service "$(config "$([ $mode = prefork ] && echo true || echo false)")"
    svc=${pids[-1]}
    sleep 1
    idle=$(mem_kb "$svc" VmRSS)
    measure "$round" "$mode" by_id by_id.sql by_id.lua
    trim; run_pgbench "$round" by_id "pipeline:$mode" 16 "$work/by_id_pipeline.sql" 8
    measure "$round" "$mode" page page.sql page.lua
    measure "$round" "$mode" post post.sql post.lua
    trim
    for c in "${ours_clients[@]}"; do
      run_wrk "$round" ping "nginx:$mode" "$c" "http://127.0.0.1:$NG_PORT/ping"
      run_wrk "$round" ping "$mode" "$c" "http://127.0.0.1:$SVC_PORT/ping"
    done
    before=$(mem_kb "$svc" VmRSS)
    coproc HOLD { python3 "$root/bench/hold_connections.py" "$SVC_PORT" "$idle_conns"; }
    read -r ready <&"${HOLD[0]}" || ready=""
    held=$(mem_kb "$svc" VmRSS)
    eval "exec ${HOLD[1]}>&-"
    wait "$HOLD_PID" 2>/dev/null || true
    [ "$ready" = ready ] || echo "could not hold $idle_conns connections" >&2
    peak=$(mem_kb "$svc" VmHWM)
    printf '%s\tmemory\t%s\t%s\t%s\t%s\t%s\n' "$round" "$mode" "$idle" "$peak" "$before" "$held" >>"$work/memory.tsv"
    stop_service
  done
done

python3 "$root/bench/report.py" "$results" "$work/memory.tsv" "$secs" "$idle_conns" "${ours_clients[*]}" "${ref_clients[*]}"
