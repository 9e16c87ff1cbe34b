#!/usr/bin/env bash
# The whole benchmark in one run: builds the optimised binary, starts
# PostgreSQL on loopback, fills 10,000 cities and 1,000 articles, then for
# each round measures side by side, with wrk and pgbench at the same number
# of connections:
#   GET /cities/:id (random ids)       against pgbench -M prepared, the same SELECT
#   GET /cities?limit=10&page=N        against pgbench, count + page
#   POST /cities                       against pgbench, the same INSERT
#   GET /ping                          against nginx (2 workers)
# the service in its default mode and in prefork mode; and its resident
# memory: idle, peak, and with 10,000 idle keep-alive connections open.
# Each service figure follows its own reference run, and every run also
# reports the machine's CPU time per request (generator, server and database
# together). Prints each round's table, then the medians over the rounds.
#   bench/run.sh [seconds] [connections] [rounds]      (10 16 3)
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conns=${2:-16}
rounds=${3:-3}
cities=10000
articles=1000
idle_conns=10000

chmod 755 "$work"  # the cluster runs as postgres when this runs as root
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
build_bench
start_pg
start_nginx
results=$work/results.tsv
: >"$results"

config() {  # config PREFORK
  printf 'name = "portal"\nproduction = true\nprefork = %s\n[logger]\nlevel = "error"\n[db.postgres]\ndsn = "%s"' "$1" "$PG_DSN"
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

# record ROUND TEST MODE RPS P50_MS P99_MS CPU_US
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"; }

# Busy time of the whole machine, in clock ticks: what the load generator, the
# server and the database spent together.
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
# cpu_us TICKS_BEFORE RPS -> microseconds of machine CPU per request over the run
cpu_us() { python3 -c "import os, sys; t = $(busy_ticks) - $1; r = float('${2:-0}' or 0)
print(f'{t * 1e6 / os.sysconf(\"SC_CLK_TCK\") / (r * $secs):.1f}' if r else '')"; }

# run_wrk ROUND TEST MODE URL [LUA]
run_wrk() {
  local out rps t0 args=(-t2 -c"$conns" -d"${secs}s" --latency)
  [ -n "${5:-}" ] && args+=(-s "$5")
  t0=$(busy_ticks)
  out=$(wrk "${args[@]}" "$4")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  record "$1" "$2" "$3" "$rps" "$(awk '$1 == "50%" {print $2}' <<<"$out" | to_ms)" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)" "$(cpu_us "$t0" "$rps")"
}
# wrk prints 812.00us, 1.23ms, 2.00s
to_ms() { python3 -c 'import sys
v = sys.stdin.read().strip()
for u, f in (("us", 0.001), ("ms", 1), ("s", 1000)):
    if v.endswith(u): print(f"{float(v[:-len(u)]) * f:.3f}"); break
else: print("")'; }

# run_pgbench ROUND TEST MODE SCRIPT
run_pgbench() {
  local dir=$work/pgblog.$2.$1 out tps t0
  rm -rf "$dir"; mkdir -p "$dir"; chmod 777 "$dir"
  t0=$(busy_ticks)
  out=$(cd "$dir" && pgbench -n -M prepared -c "$conns" -j 2 -T "$secs" -f "$4" -l -h 127.0.0.1 -p "$PG_PORT" \
        -U postgres bench 2>/dev/null)
  read -r p50 p99 < <(cat "$dir"/pgbench_log.* | awk '{print $3}' | sort -n |
    awk '{v[NR] = $1} END {printf "%.3f %.3f\n", v[int(NR * 0.5) + 1] / 1000, v[int(NR * 0.99) + 1] / 1000}')
  tps=$(awk '/^tps = / {print $3}' <<<"$out")
  record "$1" "$2" "$3" "$tps" "$p50" "$p99" "$(cpu_us "$t0" "$tps")"
  rm -rf "$dir"
}

trim() { psql -q "$PG_DSN" -c "DELETE FROM cities WHERE id > $cities" -c "VACUUM ANALYZE cities"; }

# Each service figure is measured right after its reference, so that the
# ratio compares runs made under the same conditions of the machine.
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds ..." >&2
  for mode in default prefork; do
    start_service "$(config "$([ $mode = prefork ] && echo true || echo false)")"
    svc=${pids[-1]}
    sleep 1
    idle=$(mem_kb "$svc" VmRSS)
    run_pgbench "$round" by_id "pgbench:$mode" "$work/by_id.sql"
    run_wrk "$round" by_id "$mode" "http://127.0.0.1:$SVC_PORT" "$work/by_id.lua"
    run_pgbench "$round" page "pgbench:$mode" "$work/page.sql"
    run_wrk "$round" page "$mode" "http://127.0.0.1:$SVC_PORT" "$work/page.lua"
    run_pgbench "$round" post "pgbench:$mode" "$work/post.sql"
    run_wrk "$round" post "$mode" "http://127.0.0.1:$SVC_PORT" "$work/post.lua"
    trim
    run_wrk "$round" ping "nginx:$mode" "http://127.0.0.1:$NG_PORT/ping"
    run_wrk "$round" ping "$mode" "http://127.0.0.1:$SVC_PORT/ping"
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

python3 - "$results" "$work/memory.tsv" "$conns" "$secs" "$idle_conns" <<'PY'
import statistics, sys
from collections import defaultdict
results, memory, conns, secs, idle_conns = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
rows = defaultdict(dict)  # round -> (test, mode) -> (rps, p50, p99, cpu us per request)
for line in open(results):
    r, test, mode, *vals = line.rstrip("\n").split("\t")
    rows[int(r)][(test, mode)] = tuple(float(v or 0) for v in vals)
names = {"by_id": "GET /cities/:id", "page": "GET /cities?limit=10&page=N", "post": "POST /cities", "ping": "GET /ping"}
goal = {"by_id": 1.0, "page": 0.95, "post": 0.8, "ping": 0.9}
ref_name = lambda test: "nginx" if test == "ping" else "pgbench"
def ratio(data, test, mode):
    s, ref = data.get((test, mode)), data.get((test, f"{ref_name(test)}:{mode}"))
    return s[0] / ref[0] if s and ref and ref[0] else 0
def table(title, data, ratios):
    print(f"\n{title}")
    print(f"{'test':28} {'mode':8} {'req/s':>7} {'p50 ms':>6} {'p99 ms':>6} {'cpu us':>6} | {'reference':9} {'req/s':>7} "
          f"{'p50 ms':>6} {'p99 ms':>6} {'cpu us':>6} | {'ratio':>5} {'goal':>5}")
    for test in names:
        for mode in ("default", "prefork"):
            s, ref = data.get((test, mode)), data.get((test, f"{ref_name(test)}:{mode}"))
            if not s or not ref:
                continue
            print(f"{names[test]:28} {mode:8} {s[0]:7.0f} {s[1]:6.2f} {s[2]:6.2f} {s[3]:6.1f} | {ref_name(test):9} {ref[0]:7.0f} "
                  f"{ref[1]:6.2f} {ref[2]:6.2f} {ref[3]:6.1f} | {ratios[(test, mode)]:5.2f} {goal[test]:5.2f}")
print(f"wrk -t2 -c{conns} -d{secs}s --latency; pgbench -n -M prepared -c {conns} -j 2 -T {secs} (a transaction of the list is "
      "its count and its page); each reference runs just before the service figure it is compared with; cpu us: busy "
      "time of the whole machine (load generator, server and database) per request")
keys = [(t, m) for t in names for m in ("default", "prefork")]
for r in sorted(rows):
    table(f"round {r}", rows[r], {k: ratio(rows[r], *k) for k in keys})
med = {}
for key in rows[min(rows)]:
    vals = [rows[r][key] for r in rows if key in rows[r]]
    med[key] = tuple(statistics.median(v[i] for v in vals) for i in range(4))
table(f"median of {len(rows)} rounds (the ratio is the median of the rounds' ratios)", med,
      {k: statistics.median(ratio(rows[r], *k) for r in rows) for k in keys})
print(f"\nresident memory (MB; prefork: parent and children together)")
print(f"{'round':5} {'mode':8} {'idle':>7} {'peak':>7} {'before':>7} {'+' + str(idle_conns) + ' idle conns':>18} {'added':>7}")
for line in open(memory):
    r, _, mode, idle, peak, before, held = line.rstrip("\n").split("\t")
    mb = lambda v: int(v) / 1024
    print(f"{r:5} {mode:8} {mb(idle):7.1f} {mb(peak):7.1f} {mb(before):7.1f} {mb(held):18.1f} {mb(held) - mb(before):7.1f}")
PY
