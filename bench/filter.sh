#!/usr/bin/env bash
# A filtered, ordered list against pgbench running the same statements in the
# same run: 100,000 articles, half of them published, each with its own
# publication time; GET /articles?filter[is_publish]=true&sort=-published_at
# on a random one of the first 100 pages (wrk, 64 clients, default mode)
# against pgbench -M prepared running the service's count and page at 4, 16 and 64
# clients. Prints each round's figures and the service's fraction of
# pgbench's best.
#   bench/filter.sh [seconds] [rounds] [clients]      (6 3 64)
source "$(dirname "$0")/common.sh"
secs=${1:-6}
rounds=${2:-3}
conc=${3:-64}
rows=100000

chmod 755 "$work"
build_bench
start_pg
start_service "$(bench_config)" -migrate
for _ in $(seq 100); do  # the indexes follow the tables
  [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_indexes WHERE indexname = 'articles_is_publish_published_at_idx'")" = 1 ] && break
  sleep 0.1
done
fill_articles "$rows" "${half_published[@]}"

cols='"id","title","slug","description","html_description","type_id","tags","thumbnail_path","thumbnail_url","page_url","created_by_id","share_count","view_count","download_count","status_id","is_publish","published_at","is_active","created_at","updated_at"'
cat >"$work/filter.lua" <<'LUA'
request = function()
  return wrk.format("GET", "/articles?filter[is_publish]=true&sort=-published_at&page=" .. math.random(1, 100))
end
LUA
cat >"$work/filter.sql" <<SQL
\set page random(1, 100)
$(kept_count articles true)
SELECT $cols FROM "articles" WHERE "is_publish" = true ORDER BY "published_at" DESC,"id" LIMIT 10 OFFSET (:page - 1) * 10;
SQL
psql -q "$PG_DSN" -c "EXPLAIN (COSTS OFF) SELECT $cols FROM articles WHERE is_publish = true ORDER BY published_at DESC, id LIMIT 10 OFFSET 500"


echo "filtered list, ${secs}s each; pgbench counts transactions (count + page)"
for round in $(seq 1 "$rounds"); do
  best=0 line=""
  for c in 4 16 64; do
    p=$(pgb "$work/filter.sql" "$c")
    line+="pgbench@$c $p  "
    best=$(python3 -c "print(max(float('$best'), float('$p')))")
  done
  w=$(wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$work/filter.lua")
  echo "round $round: ${line}service@$conc $w req/s, fraction of pgbench's best $(ratio "$w" "$best")"
done
