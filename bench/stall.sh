#!/usr/bin/env bash
# How much one client that asks for large compressed answers stalls everyone
# else: the latency of GET /cities/:id (wrk, p50 and p99) alone, and while a
# second client fetches the 1.4 MB viewer script with "Accept-Encoding: br"
# in a loop. Compression on, at the default level and at the smallest.
#   bench/stall.sh [seconds] [connections]
# BUILD selects the build folder (default: build).
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conc=${2:-16}
rows=10000

chmod 755 "$work"
build_bench
start_pg

base=$(bench_config)
start_service "$base" -migrate
psql -q "$PG_DSN" -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, i % 34 FROM generate_series(1, $rows) i"
stop_service

cat > "$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/cities/" .. math.random(1, $rows)) end
LUA

# latency CONFIG WITH_BR -> "req/s p50 p99 max fetches": wrk's figures, and
# the viewer script fetches completed by the br client meanwhile
latency() {
  start_service "$1"
  wrk -t2 -c"$conc" -d1s -s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT" >/dev/null  # warm-up
  local fetcher="" count="$work/fetches" out
  : >"$count"
  if [ "$2" = 1 ]; then
    # Once untimed: a service that keeps compressed forms has made them by now.
    curl -s -o /dev/null -H 'Accept-Encoding: br' "http://127.0.0.1:$SVC_PORT/swagger/swagger-ui-bundle.js"
    ( while true; do
        curl -s -o /dev/null -H 'Accept-Encoding: br' "http://127.0.0.1:$SVC_PORT/swagger/swagger-ui-bundle.js" &&
          echo >>"$count"
      done ) &
    fetcher=$!
    sleep 1
  fi
  out=$(wrk -t2 -c"$conc" -d"${secs}s" --timeout 60s --latency -s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT")
  if [ -n "$fetcher" ]; then kill "$fetcher" 2>/dev/null; wait "$fetcher" 2>/dev/null || true; fi
  stop_service
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1 == "50%" {print $2}' <<<"$out")" \
       "$(awk '$1 == "99%" {print $2}' <<<"$out") $(awk '$1 == "Latency" {print $4}' <<<"$out") $(wc -l <"$count")"
}

echo "GET /cities/:id, $conc connections, ${secs}s per run; a second client fetches the viewer script with br"
for level in 0 2; do
  cfg="$base
[middleware.compress]
Enable = true
Level = $level"
  read -r r1 p50a p99a maxa _ < <(latency "$cfg" 0)
  read -r r2 p50b p99b maxb n < <(latency "$cfg" 1)
  echo "  level $level: alone $r1 req/s, p50 $p50a, p99 $p99a, max $maxa;" \
       "beside the br client $r2 req/s, p50 $p50b, p99 $p99b, max $maxb ($n viewer fetches)"
done
