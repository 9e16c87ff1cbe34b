#!/usr/bin/env bash
# Conditional requests with [caching] on: a list of 1,000,000 cities asked
# again with its ETag (If-None-Match, answered 304 from the table's change
# count) against reads of one city by a random id, in one run, rounds
# alternating. Prints each round's figures and their ratio.
#   bench/caching.sh [seconds] [rounds] [clients]      (8 3 16)
source "$(dirname "$0")/common.sh"
secs=${1:-8}
rounds=${2:-3}
conc=${3:-16}
rows=1000000

build_bench
start_pg
start_service "$(bench_config $'[caching]\nenable = true')" -migrate
for _ in $(seq 100); do  # the change counts follow the tables
  [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM portal_counts.kept WHERE table_name = 'cities' AND changes")" = 1 ] && break
  sleep 0.1
done
psql -q "$PG_DSN" -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, i % 34 + 1 FROM generate_series(1, $rows) i" \
  -c "VACUUM ANALYZE cities"

list="http://127.0.0.1:$SVC_PORT/cities?limit=10&page=50000"
tag=$(curl -sfI "$list" | awk 'tolower($1) == "etag:" {sub(/\r$/, ""); print $2}')
[ -n "$tag" ] || { echo "the list carries no ETag" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $tag" "$list")
[ "$status" = 304 ] || { echo "the conditional list answered $status" >&2; exit 1; }
echo "list $list, ETag $tag: 304 when asked again"

cat >"$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/cities/" .. math.random(1, $rows)) end
LUA
cat >"$work/not_modified.lua" <<LUA
wrk.headers["If-None-Match"] = '$tag'
request = function() return wrk.format("GET", "/cities?limit=10&page=50000") end
done = function(summary, latency, requests)
  io.write(string.format("non-2xx/3xx answers: %d\n", summary.errors.status))
end
LUA

echo "${conc} clients, ${secs}s each"
for round in $(seq 1 "$rounds"); do
  id=$(wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$work/by_id.lua")
  nm=$(wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$work/not_modified.lua")
  echo "round $round: GET /cities/:id $id req/s, conditional list (304) $nm req/s, ratio $(ratio "$nm" "$id")"
done
# The answers of a full read, for comparison: the same list without the tag.
full=$(wrk_rps "$list" -t2 -c"$conc" -d"${secs}s")
echo "the same list read in full (200): $full req/s"
