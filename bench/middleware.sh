#!/usr/bin/env bash
# The cost of the middleware chain on the read-by-id path: GET /articles/:id
# with every stage enabled (limiter with a limit no client reaches,
# compression at the default level, recovery, profiling, monitor) against
# every stage disabled, in one run, rounds alternating between the two.
# Measured twice: a client that sends no Accept-Encoding (the stages' own
# cost) and one that accepts "gzip, deflate, br" (adds brotli on every answer).
#   bench/middleware.sh [seconds] [concurrency] [rounds]
# BUILD selects the build folder (default: build).
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conc=${2:-16}
rounds=${3:-3}
rows=10000

# The cluster runs as the postgres user when this runs as root: it must be
# able to reach its folder inside the work folder.
chmod 755 "$work"
build_bench
start_pg

base=$(bench_config)
off="$base"
on="$base
[middleware.limiter]
Enable = true
Max = 2000000000
expiration_seconds = 60
[middleware.compress]
Enable = true
Level = 0
[middleware.recover]
Enable = true
[middleware.pprof]
Enable = true
[middleware.monitor]
Enable = true
Path = \"/monitor\""

# Schema and rows once, through a service with the stages off.
start_service "$off" -migrate
fill_articles "$rows"
size=$(curl -s "http://127.0.0.1:$SVC_PORT/articles/1" | wc -c)
stop_service

cat > "$work/plain.lua" <<LUA
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows)) end
LUA
cat > "$work/accept.lua" <<LUA
wrk.headers["Accept-Encoding"] = "gzip, deflate, br"
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows)) end
LUA


# measure CONFIG SCRIPT -> "req/s cpu-us-per-request"; also checks the answer's status and coding
measure() {
  start_service "$1"
  local pid=${pids[-1]} enc out t0 t1 n rps
  enc=$(curl -s -o /dev/null -H 'Accept-Encoding: gzip, deflate, br' -w '%{http_code} %header{content-encoding}' \
        "http://127.0.0.1:$SVC_PORT/articles/1")
  echo "    check: $enc" >&2
  t0=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c"$conc" -d"${secs}s" -s "$2" "http://127.0.0.1:$SVC_PORT")
  t1=$(cpu_ticks "$pid")
  stop_service
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $(python3 -c "print(f'{($t1 - $t0) / $hz / $n * 1e6:.1f}')")"
}

best() { printf '%s\n' "$@" | sort -g | tail -1; }
least() { printf '%s\n' "$@" | sort -g | head -1; }

echo "GET /articles/:id ($size bytes uncompressed), concurrency $conc, ${secs}s per measurement, $rounds rounds"
echo "req/s varies with whatever else runs on the machine; the service's CPU time per request much less so"
declare -A results
for script in plain accept; do
  offs=(); ons=(); offc=(); onc=()
  for r in $(seq "$rounds"); do
    read -r o oc < <(measure "$off" "$work/$script.lua")
    read -r n nc < <(measure "$on" "$work/$script.lua")
    offs+=("$o"); ons+=("$n"); offc+=("$oc"); onc+=("$nc")
    echo "  $script round $r: all off $o req/s ($oc us CPU/req), all on $n req/s ($nc us CPU/req)," \
         "on/off $(ratio "$n" "$o") (CPU $(ratio "$nc" "$oc"))"
  done
  bo=$(best "${offs[@]}"); bn=$(best "${ons[@]}"); co=$(least "${offc[@]}"); cn=$(least "${onc[@]}")
  results[$script]="all off $bo req/s, all on $bn req/s, on/off $(ratio "$bn" "$bo"); CPU/req off $co us, on $cn us, on/off $(ratio "$cn" "$co")"
done
echo "best of $rounds:"
echo "  client without Accept-Encoding:     ${results[plain]}"
echo "  client accepting gzip, deflate, br: ${results[accept]}"
