# Shared by the benchmark scripts: build, a throw-away PostgreSQL, the
# service rooted in a folder of its own, wrk helpers, and the cores each of them runs on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build}
work=$(mktemp -d /tmp/portal-bench.XXXXXX)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/pg-stop" "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Cores: PostgreSQL (and the service's other peers), the service (and the
# servers it is compared with: nginx), the load generators (wrk, pgbench),
# each on cores of its own, so that none takes time from another. On 15
# cores: 0-8, 9-12, 13-14; BENCH_CPUS_DB, BENCH_CPUS_SERVICE and
# BENCH_CPUS_LOAD choose others. Under 6 cores all of them share every core.
cores=$(nproc)
if [ "$cores" -ge 6 ]; then
  service_cores=$(((cores - 2) / 3))
  cpus_db=${BENCH_CPUS_DB:-0-$((cores - 3 - service_cores))}
  cpus_service=${BENCH_CPUS_SERVICE:-$((cores - 2 - service_cores))-$((cores - 3))}
  cpus_load=${BENCH_CPUS_LOAD:-$((cores - 2))-$((cores - 1))}
else
  cpus_db=${BENCH_CPUS_DB:-0-$((cores - 1))} cpus_service=${BENCH_CPUS_SERVICE:-0-$((cores - 1))} cpus_load=${BENCH_CPUS_LOAD:-0-$((cores - 1))}
fi
# The commands that run a program (and all it starts) on those cores.
on_db=(taskset -c "$cpus_db") on_service=(taskset -c "$cpus_service") on_load=(taskset -c "$cpus_load")
# Every script's load generators run on the load cores.
wrk() { "${on_load[@]}" wrk "$@"; }
pgbench() { "${on_load[@]}" pgbench "$@"; }
echo "cores: database $cpus_db, service $cpus_service, load generators $cpus_load" >&2

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The benchmark's own tools, beside what scripts/setup installs.
source "$root/scripts/install-packages"
install_packages "bench" nginx-light:nginx -- wrk nginx-light postgresql-contrib

build_bench() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target server_bench >/dev/null
}

# start_pg -> sets PG_PORT, PG_DSN (database "bench")
start_pg() {
  PG_PORT=$(free_port)
  "${on_db[@]}" "$root/scripts/pg-start" "$work/pg" "$PG_PORT" bench
  PG_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=bench sslmode=disable"
}

# The configuration most runs use: production, quiet, the bench database;
# $1: further lines (keys of [db.postgres], then other tables).
bench_config() {
  printf 'name = "portal"\nproduction = true\n[logger]\nlevel = "error"\n[db.postgres]\ndsn = "%s"\n%s' "$PG_DSN" "${1:-}"
}

# start_service CONFIG_TOML [ARGS...] -> sets SVC_PORT; the config's port line is written here.
# The service answers before its start duties end: with -migrate, this also
# waits for the 19 tables.
start_service() {
  local cfg=$1; shift
  SVC_PORT=$(free_port)
  mkdir -p "$build/benchroot/config/toml" "$work/svc/storage"
  { echo "[app]"; echo "port = \"127.0.0.1:$SVC_PORT\""; echo "$cfg"; } > "$build/benchroot/config/toml/config.toml"
  (cd "$work/svc" && exec "${on_service[@]}" "$build/server_bench" "$@" >"$work/svc.out" 2>"$work/svc.err") &
  pids+=($!)
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$SVC_PORT/ping" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$SVC_PORT/ping" >/dev/null 2>&1 ||
    { echo "service did not start:" >&2; tail -20 "$work/svc.err" >&2; exit 1; }
  [[ " $* " == *" -migrate "* ]] || return 0
  for _ in $(seq 100); do
    [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'")" -ge 19 ] &&
      return 0
    sleep 0.1
  done
  echo "service did not migrate:" >&2; tail -20 "$work/svc.err" >&2; exit 1
}

stop_service() {
  kill -TERM "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
}

# fill_articles N: N published articles in a migrated database ($PG_DSN)
fill_articles() {
  psql -q "$PG_DSN" -c "INSERT INTO articles (title, slug, description, html_description, type_id, tags, thumbnail_path,
    thumbnail_url, page_url, created_by_id, share_count, view_count, download_count, status_id, is_publish,
    published_at, is_active) SELECT 'title ' || i, 'slug-' || i, 'description of article ' || i,
    '<p>body ' || i || '</p>', 1, 'a,b', '/thumbs/' || i || '.png', 'http://cdn/' || i || '.png',
    'http://portal/articles/' || i, 1, i, i * 2, i * 3, 1, true, now(), true FROM generate_series(1, $1) i"
  psql -q "$PG_DSN" -c "VACUUM ANALYZE articles"
}

# kept_count TABLE [GROUP]: the statement the service counts a list with
# while the database keeps the counts (db.postgres.counts = "kept"): the
# table's folded count plus its deltas (of one group, for a filter on the
# table's counted column); NULL when it is not kept.
kept_count() {
  local of=" WHERE table_name = '$1'"
  [ -n "${2:-}" ] && of+=" AND grp = '$2'"
  echo "SELECT CASE WHEN EXISTS (SELECT 1 FROM portal_counts.totals WHERE table_name = '$1' AND grp = '*')" \
       "THEN ((SELECT coalesce(sum(n), 0) FROM portal_counts.totals$of) + (SELECT coalesce(sum(n), 0) FROM portal_counts.deltas$of))::int8 END;"
}

# read_scripts TABLE ROWS COLUMNS: the wrk scripts ($work/by_id.lua, page.lua)
# and the pgbench scripts running the service's own statements ($work/by_id.sql,
# page.sql: count + page) for reads of TABLE's ROWS rows by random id and page
read_scripts() {
  local table=$1 rows=$2 cols=$3
  cat >"$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/$table/" .. math.random(1, $rows)) end
LUA
  cat >"$work/page.lua" <<LUA
request = function() return wrk.format("GET", "/$table?limit=10&page=" .. math.random(1, $((rows / 10)))) end
LUA
  cat >"$work/by_id.sql" <<SQL
\set id random(1, $rows)
SELECT $cols FROM "$table" WHERE "id" = :id ORDER BY "id" LIMIT 1;
SQL
  cat >"$work/page.sql" <<SQL
\set page random(1, $((rows / 10)))
$(kept_count "$table")
SELECT $cols FROM "$table" ORDER BY "id" LIMIT 10 OFFSET (:page - 1) * 10;
SQL
}

# wrk_rps URL [wrk args...] -> prints requests/second
wrk_rps() {
  local url=$1; shift
  wrk "$@" "$url" | awk '/Requests\/sec/ {print $2}'
}

# start_nginx -> sets NG_PORT: nginx (2 workers) answering /ping with the service's text
start_nginx() {
  NG_PORT=$(free_port)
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
    listen 127.0.0.1:$NG_PORT;
    location /ping { default_type "text/plain; charset=utf-8"; return 200 "Pong! 👋"; }
  }
}
NGINX
  "${on_service[@]}" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  for _ in $(seq 50); do
    curl -sf "http://127.0.0.1:$NG_PORT/ping" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2; exit 1
}

# CPU time in clock ticks (user + system) of process $1; $hz ticks a second.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
