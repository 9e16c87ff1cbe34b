#!/usr/bin/env bash
# Reads of articles through the service against pgbench running the same
# statements (-M prepared) at the same concurrency, in one run.
#   bench/read.sh [seconds] [concurrency]
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conc=${2:-16}
rows=10000

build_bench
start_pg
start_service "$(printf 'name = "portal"\nproduction = true\n[logger]\nlevel = "error"\n[db.postgres]\ndsn = "%s"' "$PG_DSN")" -migrate
fill_articles "$rows"

cols='"id","title","slug","description","html_description","type_id","tags","thumbnail_path","thumbnail_url","page_url","created_by_id","share_count","view_count","download_count","status_id","is_publish","published_at","is_active","created_at","updated_at"'
cat > "$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows)) end
LUA
cat > "$work/page.lua" <<LUA
request = function() return wrk.format("GET", "/articles?limit=10&page=" .. math.random(1, $((rows / 10)))) end
LUA
cat > "$work/by_id.sql" <<SQL
\set id random(1, $rows)
SELECT $cols FROM "articles" WHERE "id" = :id ORDER BY "id" LIMIT 1;
SQL
cat > "$work/page.sql" <<SQL
\set page random(1, $((rows / 10)))
SELECT count(*) FROM "articles";
SELECT $cols FROM "articles" LIMIT 10 OFFSET (:page - 1) * 10;
SQL

pgb() { pgbench -n -M prepared -c "$conc" -j 2 -T "$secs" -f "$1" -h 127.0.0.1 -p "$PG_PORT" -U postgres bench 2>/dev/null |
        awk '/^tps = / {print $3}'; }

echo "concurrency $conc, ${secs}s each; pgbench counts transactions (the page transaction is count + page)"
for round in 1 2; do
  w=$(wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$work/by_id.lua")
  p=$(pgb "$work/by_id.sql")
  echo "round $round read by id: service $w req/s, pgbench $p tps, ratio $(ratio "$w" "$p")"
  w=$(wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$work/page.lua")
  p=$(pgb "$work/page.sql")
  echo "round $round list page:  service $w req/s, pgbench $p tps, ratio $(ratio "$w" "$p")"
done
