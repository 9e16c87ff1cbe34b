#!/usr/bin/env bash
# GET /ping against nginx answering the same text, in one run.
#   bench/ping.sh [seconds] [connections]
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conns=${2:-64}

build_bench
start_service $'name = "portal"\nproduction = true\n[logger]\nlevel = "error"'

ng_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$ng_port;
    location /ping { default_type "text/plain; charset=utf-8"; return 200 "Pong! 👋"; }
  }
}
NGINX
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 0.5

echo "wrk -t2 -c$conns -d${secs}s, two rounds each, alternating"
for round in 1 2; do
  n=$(wrk_rps "http://127.0.0.1:$ng_port/ping" -t2 -c"$conns" -d"${secs}s")
  s=$(wrk_rps "http://127.0.0.1:$SVC_PORT/ping" -t2 -c"$conns" -d"${secs}s")
  echo "round $round: nginx $n req/s, service $s req/s, ratio $(ratio "$s" "$n")"
done
