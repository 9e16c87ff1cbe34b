#!/usr/bin/env bash
# GET /ping against nginx answering the same text, in one run.
#   bench/ping.sh [seconds] [connections]
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conns=${2:-64}

build_bench
start_service $'name = "portal"\nproduction = true\n[logger]\nlevel = "error"'

start_nginx
ng_port=$NG_PORT

echo "wrk -t2 -c$conns -d${secs}s, two rounds each, alternating"
for round in 1 2; do
  n=$(wrk_rps "http://127.0.0.1:$ng_port/ping" -t2 -c"$conns" -d"${secs}s")
  s=$(wrk_rps "http://127.0.0.1:$SVC_PORT/ping" -t2 -c"$conns" -d"${secs}s")
  echo "round $round: nginx $n req/s, service $s req/s, ratio $(ratio "$s" "$n")"
done
