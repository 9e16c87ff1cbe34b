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
start_service "$(bench_config)" -migrate
fill_articles "$rows"

cols='"id","title","slug","description","html_description","type_id","tags","thumbnail_path","thumbnail_url","page_url","created_by_id","share_count","view_count","download_count","status_id","is_publish","published_at","is_active","created_at","updated_at"'
read_scripts articles "$rows" "$cols"


echo "concurrency $conc, ${secs}s each; pgbench counts transactions (the page transaction is count + page)"
for round in 1 2; do
  w=$(wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$work/by_id.lua")
  p=$(pgb "$work/by_id.sql" "$conc")
  echo "round $round read by id: service $w req/s, pgbench $p tps, ratio $(ratio "$w" "$p")"
  w=$(wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$conc" -d"${secs}s" -s "$work/page.lua")
  p=$(pgb "$work/page.sql" "$conc")
  echo "round $round list page:  service $w req/s, pgbench $p tps, ratio $(ratio "$w" "$p")"
done
