#!/usr/bin/env bash
# Writes against references measured beside them, in one run, on 100,000
# cities with [caching] on (so that answers carry the rows' tags), every
# test at the same number of clients (wrk -t2, pgbench -M prepared -j 2):
#   PATCH /cities/:id of one field      against PUT of the whole row (random
#                                       rows of the 100,000)
#   POST /cities, return=representation against without it
#   POST /cities of 1,000 rows at once  in rows a second against the single
#                                       creates above, and against pgbench
#                                       running the service's own statement
#                                       (INSERT … SELECT * FROM unnest($1, $2)
#                                       RETURNING "id") with the same two
#                                       1,000-element arrays bound as its
#                                       parameters; also both at 4 clients, and
#                                       pgbench's single inserts (the
#                                       database's own bulk-to-single ratio)
#   PUT /cities/:id with If-Match       against the same PUT without it: each
#                                       row written by one request at a time,
#                                       each request carrying the tag of the
#                                       answer before it (return=representation
#                                       in both, so that the If-Match check is
#                                       the only difference)
# The tests that are compared run as a group on a table made anew, taking
# turns in four stretches each, so that all of them see the same moments of
# the machine. Prints each round (rate; the service's and the database's CPU
# time per request), the medians, and each ratio per round, its median and
# its goal.
#   bench/writes.sh [seconds per test] [rounds] [clients]      (12 3 64)
source "$(dirname "$0")/common.sh"
secs=${1:-12}
rounds=${2:-3}
conc=${3:-64}
slices=4
slice=$(((secs + slices - 1) / slices))
rows=100000
bulk=1000
threads=2

chmod 755 "$work"
build_bench
start_pg
psql -q "$PG_DSN" -c "ALTER SYSTEM SET max_wal_size = '8GB'" -c "SELECT pg_reload_conf()" >/dev/null
start_service "$(bench_config $'[caching]\nenable = true')" -migrate
svc=${pids[-1]}
for _ in $(seq 200); do  # the change counts follow the tables
  [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM portal_counts.kept WHERE table_name = 'cities' AND changes")" = 1 ] && break
  sleep 0.1
done
api=http://127.0.0.1:$SVC_PORT

# The cities table anew: its rows, no dead ones, nothing left to write out.
reset() {
  psql -q "$PG_DSN" -c "TRUNCATE cities RESTART IDENTITY" \
    -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, 1 + i % 34 FROM generate_series(1, $rows) i" \
    -c "VACUUM ANALYZE cities" -c "CHECKPOINT"
}

# ---- the scripts -------------------------------------------------------------
# Every wrk script counts the answers that are not a 200 (done prints
# them), and shows the first of them.
count_bad='
bad = 0
failed = function(status, body)
  if bad == 0 then io.write(string.format("answer %d: %s\n", status, string.sub(body or "", 1, 300))) end
  bad = bad + 1
end
response = response or function(status, headers, body) if status ~= 200 then failed(status, body) end end
threads_seen = {}
setup = setup or function(thread) end
local inner_setup = setup
setup = function(thread) table.insert(threads_seen, thread); inner_setup(thread) end
done = function()
  local n = 0
  for _, t in ipairs(threads_seen) do n = n + t:get("bad") end
  io.write(string.format("bad answers: %d\n", n))
end'
write_lua() {  # write_lua NAME BODY
  printf '%s\n%s\n' "$2" "$count_bad" >"$work/$1.lua"
}
# One field changed on a random row, by the whole row or by a patch.
write_lua put "local n = 0
request = function()
  n = n + 1
  local id = math.random(1, $rows)
  return wrk.format('PUT', '/cities/' .. id, {['Content-Type'] = 'application/json'},
    '{\"id\":' .. id .. ',\"city_name\":\"edit ' .. n .. '\",\"prov_id\":' .. (1 + id % 34) .. '}')
end"
write_lua patch "local n = 0
request = function()
  n = n + 1
  local id = math.random(1, $rows)
  return wrk.format('PATCH', '/cities/' .. id, {['Content-Type'] = 'application/merge-patch+json'},
    '{\"city_name\":\"edit ' .. n .. '\"}')
end"
post_lua() {  # post_lua EXTRA_HEADERS
  echo "local n = 0
local headers = {['Content-Type'] = 'application/json'${1:-}}
request = function()
  n = n + 1
  return wrk.format('POST', '/cities', headers, '{\"city_name\":\"bench ' .. n .. '\",\"prov_id\":7}')
end"
}
write_lua post "$(post_lua)"
write_lua post_rep "$(post_lua ", ['Prefer'] = 'return=representation'")"

# The same 1,000 cities for both: a JSON array for the service, the two
# arrays of its statement's parameters for pgbench (bound as parameters,
# not generated in the transaction).
python3 - "$bulk" "$work" <<'PY'
import json, sys
n, work = int(sys.argv[1]), sys.argv[2]
cities = [{"city_name": f"bulk {i}", "prov_id": 1 + i % 34} for i in range(1, n + 1)]
open(f"{work}/bulk.json", "w").write(json.dumps(cities, separators=(",", ":")))
open(f"{work}/names", "w").write("{" + ",".join(f'"{c["city_name"]}"' for c in cities) + "}")
open(f"{work}/provs", "w").write("{" + ",".join(str(c["prov_id"]) for c in cities) + "}")
PY
write_lua bulk "wrk.method = 'POST'
wrk.path = '/cities'
wrk.headers['Content-Type'] = 'application/json'
wrk.body = [=[$(cat "$work/bulk.json")]=]"
cat >"$work/bulk_pg.sql" <<'SQL'
INSERT INTO "cities" ("city_name","prov_id") SELECT * FROM unnest(:names::varchar[], :provs::int4[]) RETURNING "id";
SQL
# And the single create's statement, for the database's own ratio of the two.
cat >"$work/single_pg.sql" <<'SQL'
\set n random(1, 1000000000)
INSERT INTO "cities" ("city_name","prov_id") VALUES ('bench ' || :n, 7) RETURNING "id";
SQL

# PUT of rows each written by one request at a time: thread k owns rows
# k*per .. k*per+per-1 of the owned ones (per: twice its connections, so
# that one is always free; row j is the city 1 + j*stride, each on a page
# of its own), takes the free one that waited longest, and puts it back
# with the tag of its answer; put_if sends that tag as If-Match. The first
# tags (tags.lua) are read just before each stretch.
per=$((2 * conc / threads))
owned=$((per * threads))
stride=$((rows / owned))
owned_lua() {  # owned_lua CONDITIONAL
  cat <<LUA
local conditional = $1
local threads = 0
setup = function(thread) thread:set("owner", threads); threads = threads + 1 end
dofile("$work/tags.lua")
local free, n = {}, 0
init = function()
  for j = owner * $per, owner * $per + $per - 1 do table.insert(free, 1 + j * $stride) end
end
request = function()
  local id = table.remove(free, 1)
  n = n + 1
  local headers = {['Content-Type'] = 'application/json', ['Prefer'] = 'return=representation'}
  if conditional then headers['If-Match'] = tags[id] end
  return wrk.format('PUT', '/cities/' .. id, headers, '{"id":' .. id .. ',"city_name":"owned ' .. n .. '","prov_id":' .. (1 + id % 34) .. '}')
end
response = function(status, headers, body)
  local id = tonumber(string.match(body, '"id":(%d+)'))
  local tag = headers['ETag']
  if status ~= 200 or not id or not tag then failed(status, body); return end
  tags[id] = tag
  table.insert(free, id)
end
LUA
}
write_lua put_plain "$(owned_lua false)"
write_lua put_if "$(owned_lua true)"
# The owned rows' tags as their GET answers them.
read_tags() {
  local urls=() j
  for j in $(seq 0 $((owned - 1))); do urls+=("$api/cities/$((1 + j * stride))"); done
  curl -sfI -w 'of %{url_effective}\n' "${urls[@]}" | awk -v n="$owned" 'BEGIN {print "tags = {"}
    tolower($1) == "etag:" {sub(/\r$/, ""); tag = $2}
    $1 == "of" {sub(/.*\//, "", $2); printf "[%d] = [[%s]],\n", $2, tag; i++}
    END {print "}"; if (i != n) exit 1}' >"$work/tags.lua"
}

# ---- what each request costs ---------------------------------------------------
# The database's CPU ticks: the postmaster, the backends it has reaped and
# those still running.
postmaster() { head -n 1 "$work/pg/data/postmaster.pid"; }
backends() { cat /proc/"$(postmaster)"/task/*/children | wc -w; }
db_ticks() {
  local pm c total
  pm=$(postmaster)
  total=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pm/stat")
  for c in $(cat /proc/"$pm"/task/*/children); do total=$((total + $(cpu_ticks "$c" 2>/dev/null || echo 0))); done
  echo "$total"
}
# Waits until the postmaster has reaped the backends of a client that left
# (their time is then its children's), back to $1 processes.
reaped() {
  for _ in $(seq 200); do [ "$(backends)" -le "$1" ] && return; sleep 0.05; done
}
results=$work/results.tsv
: >"$results"
# What the stretches of a test added up to: seconds, requests, the
# service's and the database's CPU ticks.
declare -A took served svc_ticks db_used
# stretch TEST SECONDS: TEST is NAME or NAME@CLIENTS (else $conc clients):
# pgbench running NAME.sql for the names ending in _pg, else the service
# under NAME.lua.
stretch() {
  local test=$1 s=$2 name=${1%@*} c=$conc s0=0 s1=0 d0 d1 out rate bad before
  [[ $test == *@* ]] && c=${test#*@}
  if [[ $name == *_pg ]]; then
    before=$(backends) d0=$(db_ticks)
    out=$(pgbench -n -M prepared -c "$c" -j "$((c < threads ? c : threads))" -T "$s" -f "$work/$name.sql" \
          -D names="$(cat "$work/names")" -D provs="$(cat "$work/provs")" -h 127.0.0.1 -p "$PG_PORT" -U postgres bench 2>&1) ||
      { echo "$out" >&2; exit 1; }
    reaped "$before"
    d1=$(db_ticks)
    rate=$(awk '/^tps = / {print $3}' <<<"$out")
  else
    if [[ $name == put_* ]]; then read_tags; fi
    s0=$(cpu_ticks "$svc") d0=$(db_ticks)
    out=$(wrk -t"$((c < threads ? c : threads))" -c"$c" -d"${s}s" -s "$work/$name.lua" "$api")
    s1=$(cpu_ticks "$svc") d1=$(db_ticks)
    rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    bad=$(awk '/^bad answers:/ {print $3}' <<<"$out")
    [ "$bad" = 0 ] || { echo "$test: $bad answers were not a 200:" >&2; echo "$out" >&2; exit 1; }
  fi
  took[$test]=$((${took[$test]:-0} + s))
  served[$test]=$(awk -v a="${served[$test]:-0}" -v r="$rate" -v s="$s" 'BEGIN {printf "%.0f", a + r * s}')
  svc_ticks[$test]=$((${svc_ticks[$test]:-0} + s1 - s0))
  db_used[$test]=$((${db_used[$test]:-0} + d1 - d0))
}
# group ROUND TESTS...: the tests on a table made anew, in `slices`
# stretches each, taking turns (the order shifted by one each round and
# reversed every other turn), so that all of them see the same moments of
# the machine; then their rates and CPU per request.
group() {
  local round=$1 k i n t order; shift
  n=$#
  reset
  for t in "$@"; do took[$t]=0 served[$t]=0 svc_ticks[$t]=0 db_used[$t]=0; done
  local tests=("$@")
  for k in $(seq 0 $((slices - 1))); do
    order=()
    for i in $(seq 0 $((n - 1))); do order+=("${tests[$(((i + round) % n))]}"); done
    ((k % 2)) && order=($(printf '%s\n' "${order[@]}" | tac))
    for t in "${order[@]}"; do stretch "$t" "$slice"; done
  done
  for t in "$@"; do
    read -r rate us_svc us_db < <(python3 -c "n = ${served[$t]} or 1
print(f'{n / ${took[$t]}:.1f} {${svc_ticks[$t]} * 1e6 / $hz / n:.1f} {${db_used[$t]} * 1e6 / $hz / n:.1f}')")
    printf '%s\t%s\t%s\t%s\t%s\n' "$round" "$t" "$rate" "$us_svc" "$us_db" >>"$results"
    printf 'round %s %-12s %12s /s   service %6s us, database %6s us per request\n' "$round" "$t" "$rate" "$us_svc" "$us_db" >&2
  done
}

# ---- the answers are what is measured ----------------------------------------
reset
check() {  # check WHAT EXPECTED_STATUS CURL_ARGS...
  local what=$1 want=$2 got; shift 2
  got=$(curl -s -o "$work/answer" -w '%{http_code}' "$@")
  [ "$got" = "$want" ] || { echo "$what answered $got, not $want: $(head -c 300 "$work/answer")" >&2; exit 1; }
}
check "PUT" 200 -X PUT "$api/cities/5" -H 'Content-Type: application/json' -d '{"id":5,"city_name":"five","prov_id":6}'
check "PATCH" 200 -X PATCH "$api/cities/5" -H 'Content-Type: application/merge-patch+json' -d '{"city_name":"five"}'
check "the bulk create" 200 -X POST "$api/cities" -H 'Content-Type: application/json' --data-binary "@$work/bulk.json"
[ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM cities")" = $((rows + bulk)) ] || { echo "the bulk create did not create $bulk rows" >&2; exit 1; }
tag=$(curl -sfI "$api/cities/5" | awk 'tolower($1) == "etag:" {sub(/\r$/, ""); print $2}')
check "PUT with a stale If-Match" 412 -X PUT "$api/cities/5" -H 'Content-Type: application/json' -H 'If-Match: "1.0000000000000000"' \
  -d '{"id":5,"city_name":"five","prov_id":6}'
check "PUT with If-Match" 200 -X PUT "$api/cities/5" -H 'Content-Type: application/json' -H "If-Match: $tag" -d '{"id":5,"city_name":"five","prov_id":6}'
check "PUT with the same If-Match again" 412 -X PUT "$api/cities/5" -H 'Content-Type: application/json' -H "If-Match: $tag" \
  -d '{"id":5,"city_name":"five","prov_id":6}'
echo "fsync $(psql -tA "$PG_DSN" -c 'SHOW fsync'), synchronous_commit $(psql -tA "$PG_DSN" -c 'SHOW synchronous_commit');" \
  "$conc clients (wrk -t$threads, pgbench -j $threads), each test $slices stretches of ${slice}s, $rounds rounds" >&2

# ---- the rounds ------------------------------------------------------------------
for round in $(seq 1 "$rounds"); do
  group "$round" put patch
  group "$round" post post_rep bulk bulk_pg single_pg bulk@4 bulk_pg@4
  group "$round" put_plain put_if
done

python3 - "$results" "$bulk" <<'PY'
import statistics, sys
from collections import defaultdict
results, bulk = sys.argv[1], int(sys.argv[2])
runs = defaultdict(dict)  # round -> test -> (rate, service us, database us)
for line in open(results):
    r, test, rate, us_svc, us_db = line.rstrip("\n").split("\t")
    runs[int(r)][test] = (float(rate), float(us_svc), float(us_db))
goals = [  # what, its ratio in one round, the goal (None: for comparison)
    ("PATCH of one field / PUT of the row", lambda d: d["patch"][0] / d["put"][0], 0.9),
    ("POST return=representation / POST", lambda d: d["post_rep"][0] / d["post"][0], 0.95),
    (f"bulk create of {bulk}, rows/s / single creates", lambda d: d["bulk"][0] * bulk / d["post"][0], 20),
    (f"bulk create / pgbench, the same statement", lambda d: d["bulk"][0] / d["bulk_pg"][0], 0.8),
    ("PUT with If-Match / without", lambda d: d["put_if"][0] / d["put_plain"][0], 0.95),
    ("  bulk create / pgbench, 4 clients each", lambda d: d["bulk@4"][0] / d["bulk_pg@4"][0], 0.8),
    ("  bulk create / pgbench at its best (4 or all clients)", lambda d: d["bulk"][0] / max(d["bulk_pg"][0], d["bulk_pg@4"][0]), None),
    ("  pgbench alone: bulk at its best, rows/s / single inserts",
     lambda d: max(d["bulk_pg"][0], d["bulk_pg@4"][0]) * bulk / d["single_pg"][0], None),
]
tests = list(runs[min(runs)])
width = 23
print(f"{'test':12} " + " ".join(f"{'round ' + str(r):>{width}}" for r in sorted(runs)) + f" {'median':>{width}}")
print(f"{'':12} " + " ".join(f"{'rate/s svc us  db us':>{width}}" for _ in list(runs) + [0]))
for t in tests:
    cells = [runs[r][t] for r in sorted(runs)]
    med = tuple(statistics.median(c[i] for c in cells) for i in range(3))
    print(f"{t:12} " + " ".join(f"{c[0]:>9,.0f} {c[1]:>6.1f} {c[2]:>6.1f}" for c in cells + [med]))
print("(rate: requests or transactions a second; svc us, db us: CPU time of the service and of the database per request)\n")
for name, f, goal in goals:
    vals = [f(runs[r]) for r in sorted(runs)]
    med = statistics.median(vals)
    verdict = "" if goal is None else f"   goal {goal}: {'met' if med >= goal else 'MISSED'}"
    print(f"{name:60} " + " ".join(f"{v:6.2f}" for v in vals) + f"   median {med:6.2f}{verdict}")
PY
