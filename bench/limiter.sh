#!/usr/bin/env bash
# The rate limiter's store on the read-by-id path: GET /articles/:id with the
# limiter on (a limit no client reaches), counting in memory against counting
# in Redis (a redis-server of its own on loopback), in one run, rounds
# alternating. Prints req/s and the service's CPU time per request.
#   bench/limiter.sh [seconds] [concurrency] [rounds]      (10 64 3)
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conc=${2:-64}
rounds=${3:-3}
rows=10000

chmod 755 "$work"
build_bench
start_pg
REDIS_PORT=$(free_port)
taskset -c "$PG_CPUS" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize no >"$work/redis.out" 2>&1 &
pids+=($!)

base=$(bench_config)
limiter() { printf '%s\n[middleware.limiter]\nEnable = true\nMax = 2000000000\nexpiration_seconds = 60\nstorage = "%s"' "$base" "$1"; }

start_service "$base" -migrate
fill_articles "$rows"
stop_service

cat > "$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows)) end
LUA

# measure CONFIG -> "req/s cpu-us-per-request"
measure() {
  start_service "$1"
  local pid=${pids[-1]} out t0 t1 n
  curl -s -D - -o /dev/null "http://127.0.0.1:$SVC_PORT/articles/1" | grep -i '^x-ratelimit-remaining' >&2
  t0=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c"$conc" -d"${secs}s" -s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT")
  t1=$(cpu_ticks "$pid")
  stop_service
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(python3 -c "print(f'{($t1 - $t0) / $hz / $n * 1e6:.1f}')")"
}

echo "GET /articles/:id with the limiter on, concurrency $conc, ${secs}s per measurement, $rounds rounds"
for r in $(seq "$rounds"); do
  read -r m mc < <(measure "$(limiter "")")
  read -r d dc < <(measure "$(limiter "redis://127.0.0.1:$REDIS_PORT/0")")
  echo "round $r: memory $m req/s ($mc us CPU/req), redis $d req/s ($dc us CPU/req), redis/memory $(ratio "$d" "$m")"
done
