#!/usr/bin/env bash
# Slow readers of whole lists against everyone else.
#  (a) GET /cities/:id (wrk, 16 connections: req/s, p50, p99, requests
#      not answered within 2 s; and 20 single reads at once, each on a fresh
#      connection: how many are answered within 5 s) alone, and beside N clients asking for the whole list of 100,000 cities
#      (limit=-1, 6 MB) with a 4 KiB receive buffer, reading 1 KB every 20 s
#      and asking again whenever they are dropped or refused;
#  (c) the whole list of 20,000 cities (1.2 MB, streamed) for clients that
#      read it at once (wrk, 4 connections: req/s).
# With BEFORE naming the build folder of an earlier tree (its server_bench
# built), every figure is measured for both builds, rounds alternating, and
# (c) is given as the ratio after / before. The service runs pinned to CPUs
# 0-7, the load generators to 8-10, PostgreSQL to 11-14 (on fewer CPUs,
# nothing is pinned); default configuration, so each worker has one
# connection for statements where there are 16 processors or more.
#   bench/slow_readers.sh [seconds] [slow clients] [rounds]
# BUILD selects the build folder (default: build).
source "$(dirname "$0")/common.sh"
secs=${1:-10}
slow=${2:-40}
rounds=${3:-2}
rows=100000

pin() { [ "$(nproc)" -ge 15 ] && taskset "$@" || { shift 2; "$@"; }; }
pin_pid() { [ "$(nproc)" -ge 15 ] && taskset -apc "$1" "$2" >/dev/null || true; }

build_bench
[ -z "${BEFORE:-}" ] || [ -x "$BEFORE/server_bench" ] || { echo "no $BEFORE/server_bench" >&2; exit 1; }
start_pg
pin_pid 11-14 "$(head -1 "$work/pg/data/postmaster.pid")"
start_service "$(bench_config)" -migrate
psql -q "$PG_DSN" -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, i % 34 FROM generate_series(1, $rows) i"
psql -q "$PG_DSN" -c "VACUUM ANALYZE cities"
stop_service

cat > "$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/cities/" .. math.random(1, $rows)) end
LUA
whole_list="/cities?limit=-1&filter%5Bid%5D%5Blt%5D=20001"

# serve BUILD_FOLDER: the service of that build, pinned
serve() {
  local saved=$build
  build=$1
  start_service "$(bench_config)"
  build=$saved
  pin_pid 0-7 "${pids[-1]}"
}

# probe -> how many of 20 reads by id, each on a connection of its own and
# all at once, are answered 200 within 5 s
probe() {
  for i in $(seq 20); do
    pin -c 8-9 curl -s -o /dev/null -m 5 -w '%{http_code}\n' "http://127.0.0.1:$SVC_PORT/cities/$i" &
  done | grep -c '^200$' || true
}

# by_id -> "req/s p50 p99 timeouts non2xx"
by_id() {
  local out
  out=$(pin -c 8-9 wrk -t2 -c16 -d"${secs}s" --timeout 2s --latency -s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1 == "50%" {print $2}' <<<"$out")" \
       "$(awk '$1 == "99%" {print $2}' <<<"$out") $(awk '/Socket errors/ {gsub(",", ""); print $NF; f=1} END {if (!f) print 0}' <<<"$out")" \
       "$(awk '/Non-2xx/ {print $NF; f=1} END {if (!f) print 0}' <<<"$out")"
}

# run BUILD_FOLDER NAME: (a) alone and beside the slow clients, (c)
run() {
  serve "$1"
  pin -c 8-9 wrk -t2 -c16 -d1s -s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT" >/dev/null  # warm-up
  read -r r p50 p99 timeouts non2xx < <(by_id)
  echo "  $2: GET /cities/:id alone $r req/s, p50 $p50, p99 $p99, $timeouts timeouts, $non2xx non-2xx;" \
       "$(probe) of 20 single reads answered within 5 s"
  coproc SLOW { exec taskset -c 10 python3 "$root/bench/slow_clients.py" "$SVC_PORT" "$slow" "/cities?limit=-1"; }
  read -r _ <&"${SLOW[0]}"
  sleep 2
  local answered
  answered=$(probe)
  read -r r p50 p99 timeouts non2xx < <(by_id)
  eval "exec ${SLOW[1]}>&-"
  read -r seen <&"${SLOW[0]}"
  wait "$SLOW_PID" 2>/dev/null || true
  echo "  $2: beside $slow slow readers $r req/s, p50 $p50, p99 $p99, $timeouts timeouts, $non2xx non-2xx;" \
       "$answered of 20 single reads answered within 5 s (slow readers: $seen)"
  stop_service
  serve "$1"
  pin -c 8-9 wrk -t2 -c4 -d1s "http://127.0.0.1:$SVC_PORT$whole_list" >/dev/null
  local out
  out=$(pin -c 8-9 wrk -t2 -c4 -d"${secs}s" "http://127.0.0.1:$SVC_PORT$whole_list")
  whole=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  echo "  $2: whole list of 20,000 cities, 4 clients: $whole req/s, $(awk '/Non-2xx/ {print $NF; f=1} END {if (!f) print 0}' <<<"$out") non-2xx"
  stop_service
}

echo "GET /cities/:id and whole lists, ${secs}s per run, $slow slow readers"
for round in $(seq "$rounds"); do
  echo "round $round"
  run "$build" after
  after=$whole
  if [ -n "${BEFORE:-}" ]; then
    run "$BEFORE" before
    echo "  whole list after / before: $(ratio "$after" "$whole")"
  fi
done
