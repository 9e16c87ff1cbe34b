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

base=$(printf 'name = "portal"\nproduction = true\n[logger]\nlevel = "error"\n[db.postgres]\ndsn = "%s"' "$PG_DSN")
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
psql -q "$PG_DSN" -c "INSERT INTO articles (title, slug, description, html_description, type_id, tags, thumbnail_path,
  thumbnail_url, page_url, created_by_id, share_count, view_count, download_count, status_id, is_publish, published_at,
  is_active) SELECT 'title ' || i, 'slug-' || i, 'description of article ' || i, '<p>body ' || i || '</p>', 1, 'a,b',
  '/thumbs/' || i || '.png', 'http://cdn/' || i || '.png', 'http://portal/articles/' || i, 1, i, i * 2, i * 3, 1, true,
  now(), true FROM generate_series(1, $rows) i"
psql -q "$PG_DSN" -c "VACUUM ANALYZE articles"
size=$(curl -s "http://127.0.0.1:$SVC_PORT/articles/1" | wc -c)
stop_service

cat > "$work/plain.lua" <<LUA
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows)) end
LUA
cat > "$work/accept.lua" <<LUA
wrk.headers["Accept-Encoding"] = "gzip, deflate, br"
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows)) end
LUA

# measure CONFIG SCRIPT -> req/s; also checks that the answers are what they should be
measure() {
  start_service "$1"
  local enc
  enc=$(curl -s -o /dev/null -H 'Accept-Encoding: gzip, deflate, br' -w '%{http_code} %header{content-encoding}' \
        "http://127.0.0.1:$SVC_PORT/articles/1")
  echo "    check: $enc" >&2
  wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$2"
  stop_service
}

best() { printf '%s\n' "$@" | sort -g | tail -1; }

echo "GET /articles/:id ($size bytes uncompressed), concurrency $conc, ${secs}s per measurement, $rounds rounds"
declare -A results
for script in plain accept; do
  offs=(); ons=()
  for r in $(seq "$rounds"); do
    o=$(measure "$off" "$work/$script.lua")
    n=$(measure "$on" "$work/$script.lua")
    offs+=("$o"); ons+=("$n")
    echo "  $script round $r: all off $o req/s, all on $n req/s, on/off $(ratio "$n" "$o")"
  done
  bo=$(best "${offs[@]}"); bn=$(best "${ons[@]}")
  results[$script]="all off $bo req/s, all on $bn req/s, on/off $(ratio "$bn" "$bo")"
done
echo "best of $rounds:"
echo "  client without Accept-Encoding:  ${results[plain]}"
echo "  client accepting gzip, deflate, br: ${results[accept]}"
