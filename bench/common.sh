# Shared by the benchmark scripts: build, a throw-away PostgreSQL, the
# service rooted in a folder of its own, wrk and pgbench helpers.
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


free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Each side on cores of its own, so that runs repeat: the database (and any
# other store a script starts), the service (and nginx, which stands in for
# it), the load generators (wrk, pgbench), a third of the cores each; on a
# machine of fewer than 6 cores all three share every core.
# BENCH_PG_CPUS, BENCH_SVC_CPUS and BENCH_LOAD_CPUS (taskset's lists) choose
# others.
cores=$(nproc)
if [ "$cores" -ge 6 ]; then
  third=$((cores / 3))
  PG_CPUS=${BENCH_PG_CPUS:-0-$((cores - 2 * third - 1))}
  SVC_CPUS=${BENCH_SVC_CPUS:-$((cores - 2 * third))-$((cores - third - 1))}
  LOAD_CPUS=${BENCH_LOAD_CPUS:-$((cores - third))-$((cores - 1))}
else
  PG_CPUS=${BENCH_PG_CPUS:-0-$((cores - 1))} SVC_CPUS=${BENCH_SVC_CPUS:-0-$((cores - 1))} LOAD_CPUS=${BENCH_LOAD_CPUS:-0-$((cores - 1))}
fi
load_cores=$(taskset -c "$LOAD_CPUS" nproc)
wrk() { taskset -c "$LOAD_CPUS" wrk "$@"; }
pgbench() { taskset -c "$LOAD_CPUS" pgbench "$@"; }
echo "bench: $cores cores; PostgreSQL on $PG_CPUS, the service on $SVC_CPUS, wrk and pgbench on $LOAD_CPUS" >&2

# The benchmark's own tools, beside what scripts/setup installs.
source "$root/scripts/install-packages"
install_packages "bench" nginx-light:nginx -- wrk nginx-light postgresql-contrib strace

build_bench() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target server_bench >/dev/null
}

# start_pg [NAME=VALUE ...] -> sets PG_PORT, PG_DSN (database "bench"); the
# settings are the cluster's own (ALTER SYSTEM), in force from its start
start_pg() {
  PG_PORT=$(free_port)
  taskset -c "$PG_CPUS" "$root/scripts/pg-start" "$work/pg" "$PG_PORT" bench
  PG_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=bench sslmode=disable"
  [ $# -gt 0 ] || return 0
  local s
  for s in "$@"; do psql -q "$PG_DSN" -c "ALTER SYSTEM SET ${s%%=*} = '${s#*=}'"; done
  "$root/scripts/pg-stop" "$work/pg"
  taskset -c "$PG_CPUS" "$root/scripts/pg-start" "$work/pg" "$PG_PORT" bench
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
  (cd "$work/svc" && exec taskset -c "$SVC_CPUS" "$build/server_bench" "$@" >"$work/svc.out" 2>"$work/svc.err") &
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

# cities_by_id CONFIG ROWS: the service started once with CONFIG to migrate,
# ROWS cities, and the wrk script $work/by_id.lua reading them by random id
cities_by_id() {
  start_service "$1" -migrate
  psql -q "$PG_DSN" -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, i % 34 + 1 FROM generate_series(1, $2) i" \
    -c "VACUUM ANALYZE cities"
  stop_service
  cat > "$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/cities/" .. math.random(1, $2)) end
LUA
}

# fill_articles N [COLUMN=SQL ...]: N published articles in a migrated
# database ($PG_DSN), one statement; each COLUMN=SQL gives that column of
# row i of n instead (half_published: the even ones published, each at its
# own time).
fill_articles() {
  local -A v=([title]="'title ' || i" [slug]="'slug-' || i" [description]="'description of article ' || i"
    [html_description]="'<p>body ' || i || '</p>'" [type_id]=1 [tags]="'a,b'" [thumbnail_path]="'/thumbs/' || i || '.png'"
    [thumbnail_url]="'http://cdn/' || i || '.png'" [page_url]="'http://portal/articles/' || i" [created_by_id]=1
    [share_count]=i [view_count]="i * 2" [download_count]="i * 3" [status_id]=1 [is_publish]=true [published_at]="now()"
    [is_active]=true)
  local n=$1 o cols="" vals="" c
  shift
  for o in "$@"; do v[${o%%=*}]=${o#*=}; done
  for c in title slug description html_description type_id tags thumbnail_path thumbnail_url page_url created_by_id \
           share_count view_count download_count status_id is_publish published_at is_active; do
    cols+="${cols:+, }$c" vals+="${vals:+, }${v[$c]}"
  done
  psql -q "$PG_DSN" -c "INSERT INTO articles ($cols) SELECT $vals FROM generate_series(1, $n::int8) i, (SELECT $n::int8 AS n) c"
  psql -q "$PG_DSN" -c "VACUUM ANALYZE articles"
}
half_published=("is_publish=i % 2 = 0" "published_at=timestamp '2020-01-01' + (i * 7919 % n) * interval '1 minute'")

# fill_portal N [COLUMN=SQL ...]: a portal in a migrated database ($PG_DSN):
# 1,000 users, 50 categories, N articles (half of them published, each at
# its own time, each by one of the users; COLUMN=SQL as fill_articles takes
# them), 3 files each, and each in categories 1 + i % 50 and one other
# (1 + (i + d) % 50, d in 1..49).
fill_portal() {
  local n=$1
  shift
  psql -q "$PG_DSN" <<SQL
INSERT INTO users (username, fullname, email) SELECT 'user' || i, 'User ' || i, 'user' || i || '@example.id' FROM generate_series(1, 1000) i;
INSERT INTO article_categories (title, description, is_publish) SELECT 'Category ' || i, 'Articles of category ' || i, true
  FROM generate_series(1, 50) i;
SQL
  fill_articles "$n" "${half_published[@]}" "created_by_id=1 + i % 1000" "$@"
  psql -q "$PG_DSN" <<SQL
INSERT INTO article_files (article_id, file_path, file_url, file_name, created_by_id, is_publish, is_active)
  SELECT i, '/files/' || i || '-' || k || '.jpg', 'http://cdn/files/' || i || '-' || k || '.jpg', i || '-' || k || '.jpg',
    1 + i % 1000, true, true FROM generate_series(1, $n) i, generate_series(1, 3) k ORDER BY i, k;
INSERT INTO article_category_details (article_id, category_id, is_active)
  SELECT i, 1 + (i + k * (1 + i / 50 % 49)) % 50, true FROM generate_series(1, $n) i, generate_series(0, 1) k ORDER BY i, k;
VACUUM ANALYZE users, article_categories, article_files, article_category_details;
SQL
}

# kept_count TABLE [GROUP]: the statement the service counts a list with
# while the database keeps the counts (db.postgres.counts = "kept"): the
# table's latest fold plus its deltas from the fold's horizon on (of one
# group, for a filter on the table's counted column), from the last truncate
# on; NULL when it is not kept.
kept_count() {
  local t="'$1'" of="grp <> '#'"
  [ -n "${2:-}" ] && of="grp = '$2'"
  local unfolded="portal_counts.deltas WHERE table_name = $t AND xid >= v.upto"
  echo "SELECT CASE WHEN v.upto IS NOT NULL THEN ((SELECT coalesce(sum(n), 0) FROM portal_counts.folds WHERE" \
       "table_name = $t AND upto = v.upto AND $of AND v.cut >= c.cut) + (SELECT coalesce(sum(n), 0) FROM $unfolded" \
       "AND seq > c.cut AND $of))::int8 END FROM (SELECT 1) one LEFT JOIN LATERAL (SELECT upto, cut FROM" \
       "portal_counts.folds WHERE table_name = $t ORDER BY upto DESC LIMIT 1) v ON true LEFT JOIN LATERAL" \
       "(SELECT greatest(v.cut, max(seq)) AS cut FROM $unfolded AND grp = '!') c ON true;"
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

# pgb SCRIPT CLIENTS [ARGS...] -> transactions/second of pgbench -M prepared
# running SCRIPT for $secs seconds on the database $PGB_DB (bench), a thread
# per load core; ARGS go to pgbench too (--define=NAME=VALUE)
pgb() {
  local script=$1 clients=$2
  shift 2
  pgbench -n -M prepared -c "$clients" -j $((load_cores < clients ? load_cores : clients)) -T "$secs" -f "$script" "$@" \
    -h 127.0.0.1 -p "$PG_PORT" -U postgres "${PGB_DB:-bench}" 2>/dev/null | awk '/^tps = / {print $3}'
}
# pgb_best SCRIPT [ARGS...]: the best of pgbench at 4, 16 and 64 clients.
pgb_best() {
  local best=0 t c
  for c in 4 16 64; do
    t=$(pgb "$1" "$c" "${@:2}")
    best=$(python3 -c "print(max(float('$best'), float('${t:-0}')))")
  done
  echo "$best"
}

# Figures of rounds: keep_result KEY VALUE adds one to $results (a file the
# script names); median_of KEY prints the median of KEY's.
keep_result() { printf '%s\t%s\n' "$1" "$2" >>"$results"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
median_of() { awk -F'\t' -v k="$1" '$1 == k {print $2}' "$results" | median; }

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
  taskset -c "$SVC_CPUS" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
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
