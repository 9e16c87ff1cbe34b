#!/usr/bin/env bash
# Lists as the tables grow, in one run (rounds alternating, medians of the
# rounds; every figure is a ratio to a reference measured beside it):
#   cities at 10k, 100k, 1M and 10M rows: GET /cities?limit=10&page=R (R in
#     1..1,000) against pgbench -M prepared running the statements the
#     service runs (the kept count and the page) and the old ones (count(*)
#     and the page); a continued page at depth rows/2 against page 1; the
#     page=R list at R in 1..rows/10 (OFFSET deep pages, for comparison);
#   articles at 10k and 1M rows, half of them published: the front page
#     GET /articles?filter[is_publish]=true&sort=-published_at&page=R (R in
#     1..100), the same two references;
#   POST /cities with the counts kept (triggers) against without them
#     (db.postgres.counts = "scan", triggers dropped), at 16 and 64 clients;
#     and pgbench inserting alone into tables with the other forms of
#     counting measured on the way (none, this one, a row trigger on shared
#     counter rows, an append-only table of deltas);
#   the process's peak resident memory during GET /cities?limit=-1 on 1M rows,
#     one request and four at once.
#   bench/scale.sh [seconds] [rounds] [city sizes] [article sizes] [rows for limit=-1]
#                  (8 3 "10000 100000 1000000 10000000" "10000 1000000" 1000000)
#   SCALE_PARTS="cities articles memory writes" (the default) picks the parts.
source "$(dirname "$0")/common.sh"
secs=${1:-8}
rounds=${2:-3}
sizes=${3:-"10000 100000 1000000 10000000"}
article_sizes=${4:-"10000 1000000"}
whole_rows=${5:-1000000}
clients=64
parts=${SCALE_PARTS:-cities articles memory writes}
part() { [[ " $parts " == *" $1 "* ]]; }

chmod 755 "$work"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
build_bench
start_pg
psql -q "$PG_DSN" -c "ALTER SYSTEM SET synchronous_commit = on" \
  -c "ALTER SYSTEM SET max_wal_size = '4GB'" -c "SELECT pg_reload_conf()"
config() {  # config COUNTS
  bench_config "counts = \"$1\""
}
start_service "$(config kept)" -migrate
for _ in $(seq 200); do  # the indexes and the counts follow the tables
  [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_trigger WHERE tgname = 'portal_count_insert'")" -ge 17 ] && break
  sleep 0.1
done
results=$work/results.tsv
: >"$results"
busy() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8}' /proc/stat; }  # the machine's busy ticks
wrk_lua() { wrk_rps "http://127.0.0.1:$SVC_PORT" -t2 -c"$clients" -d"${secs}s" -s "$1"; }
# Waits until the database has no statement running: requests a client gave
# up on (deep pages) may still be read, and would slow what is measured next.
settle() {
  for _ in $(seq 600); do
    [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND backend_type = 'client backend'")" = 0 ] && return
    sleep 0.2
  done
}
token() { python3 -c "import base64,sys; print(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip('='))" "[\"$1\"]"; }

# ---- cities --------------------------------------------------------------------
ccols='"id","city_name","prov_id"'
part cities || sizes=""
for n in $sizes; do
  echo "scale: filling cities with $n rows"
  psql -q "$PG_DSN" -c "TRUNCATE cities RESTART IDENTITY" \
    -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, 1 + i % 34 FROM generate_series(1, $n) i" \
    -c "VACUUM ANALYZE cities" -c "VACUUM portal_counts.folds"
  pages=$((n / 10 < 1000 ? n / 10 : 1000))
  cat >"$work/page.lua" <<LUA
request = function() return wrk.format("GET", "/cities?limit=10&page=" .. math.random(1, $pages)) end
LUA
  cat >"$work/deep.lua" <<LUA
request = function() return wrk.format("GET", "/cities?limit=10&page=" .. math.random(1, $((n / 10)))) end
LUA
  # Continuations from 100 rows around the middle of the table.
  {
    echo "local tokens = {"
    for k in $(seq 0 99); do echo "\"$(token $((n / 2 + k * 7)))\","; done
    echo "}"
    echo 'request = function() return wrk.format("GET", "/cities?limit=10&after=" .. tokens[math.random(1, #tokens)]) end'
  } >"$work/after.lua"
  cat >"$work/first.lua" <<'LUA'
request = function() return wrk.format("GET", "/cities?limit=10&page=1") end
LUA
  { echo "\\set page random(1, $pages)"; kept_count cities
    echo "SELECT $ccols FROM \"cities\" ORDER BY \"id\" LIMIT 10 OFFSET (:page - 1) * 10;"; } >"$work/kept.sql"
  { echo "\\set page random(1, $pages)"; echo 'SELECT count(*) FROM "cities";'
    echo "SELECT $ccols FROM \"cities\" ORDER BY \"id\" LIMIT 10 OFFSET (:page - 1) * 10;"; } >"$work/scan.sql"
  for round in $(seq 1 "$rounds"); do
    ours=$(wrk_lua "$work/page.lua")
    kept=$(pgb_best "$work/kept.sql")
    if [ "$n" -le 1000000 ]; then old=$(pgb_best "$work/scan.sql"); else old=$(pgb "$work/scan.sql" 16); fi
    after=$(wrk_lua "$work/after.lua")
    first=$(wrk_lua "$work/first.lua")
    deep=$(wrk_lua "$work/deep.lua")
    settle
    echo "cities $n round $round: ours $ours req/s, pgbench same SQL $kept, pgbench count(*)+page $old;" \
         "deep pages $deep; continued at rows/2 $after vs page 1 $first"
    keep_result "cities $n ours" "$ours"; keep_result "cities $n kept" "$kept"; keep_result "cities $n old" "$old"
    keep_result "cities $n deep" "$deep"; keep_result "cities $n after" "$after"; keep_result "cities $n first" "$first"
  done
done

# ---- the front page --------------------------------------------------------------
acols='"id","title","slug","description","html_description","type_id","tags","thumbnail_path","thumbnail_url","page_url","created_by_id","share_count","view_count","download_count","status_id","is_publish","published_at","is_active","created_at","updated_at"'
cat >"$work/front.lua" <<'LUA'
request = function()
  return wrk.format("GET", "/articles?filter[is_publish]=true&sort=-published_at&page=" .. math.random(1, 100))
end
LUA
part articles || article_sizes=""
for n in $article_sizes; do
  echo "scale: filling articles with $n rows, half of them published"
  psql -q "$PG_DSN" -c "TRUNCATE articles RESTART IDENTITY"
  fill_articles "$n" "${half_published[@]}"
  psql -q "$PG_DSN" -c "VACUUM portal_counts.folds"
  page_sql="SELECT $acols FROM \"articles\" WHERE \"is_publish\" = true ORDER BY \"published_at\" DESC,\"id\" LIMIT 10 OFFSET (:page - 1) * 10;"
  { echo "\\set page random(1, 100)"; kept_count articles true; echo "$page_sql"; } >"$work/fkept.sql"
  { echo "\\set page random(1, 100)"; echo 'SELECT count(*) FROM "articles" WHERE "is_publish" = true;'; echo "$page_sql"; } >"$work/fscan.sql"
  for round in $(seq 1 "$rounds"); do
    ours=$(wrk_lua "$work/front.lua")
    kept=$(pgb_best "$work/fkept.sql")
    old=$(pgb_best "$work/fscan.sql")
    echo "front page, $n articles, round $round: ours $ours req/s, pgbench same SQL $kept, pgbench count(*)+page $old"
    keep_result "front $n ours" "$ours"; keep_result "front $n kept" "$kept"; keep_result "front $n old" "$old"
  done
done

# ---- whole lists: peak memory -------------------------------------------------------
if part memory; then
echo "scale: peak memory of GET /cities?limit=-1 on $whole_rows rows"
psql -q "$PG_DSN" -c "TRUNCATE cities RESTART IDENTITY" \
  -c "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, 1 + i % 34 FROM generate_series(1, $whole_rows) i"
for k in 1 4; do
  stop_service
  start_service "$(config kept)"
  svc_pid=${pids[-1]}
  base=$(awk '$1 == "VmRSS:" {print $2}' /proc/"$svc_pid"/status)
  fetches=()
  for i in $(seq "$k"); do
    curl -s "http://127.0.0.1:$SVC_PORT/cities?limit=-1" -o "$work/whole$i.json" &
    fetches+=($!)
  done
  wait "${fetches[@]}"
  peak=$(awk '$1 == "VmHWM:" {print $2}' /proc/"$svc_pid"/status)
  size=$(stat -c %s "$work/whole1.json")
  echo "limit=-1 x$k: answer $size bytes each; resident $((base / 1024)) MiB before, peak $((peak / 1024)) MiB:" \
       "$(( (peak - base) / 1024 / k )) MiB per request"
  keep_result "memory x$k" "$(( (peak - base) / 1024 / k ))"
done
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('rows', len(d['data']), 'meta', d['meta'])" "$work/whole1.json"

fi
# ---- writes ------------------------------------------------------------------------
if part writes; then
echo "scale: POST /cities with the counts kept and without them"
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"city_name":"Cimahi","prov_id":1}'
wrk.headers["Content-Type"] = "application/json"
LUA
for round in $(seq 1 "$rounds"); do
  for mode in kept scan; do
    stop_service
    psql -q "$PG_DSN" -c "TRUNCATE cities RESTART IDENTITY" -c "VACUUM portal_counts.folds"
    start_service "$(config "$mode")" -migrate
    for _ in $(seq 100); do  # the migration of the counts follows the tables
      t=$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_trigger WHERE tgname = 'portal_count_insert'")
      { [ "$mode" = kept ] && [ "$t" -ge 17 ]; } || { [ "$mode" = scan ] && [ "$t" = 0 ]; } && break
      sleep 0.1
    done
    for c in 16 64; do
      b0=$(busy)
      out=$(wrk -t2 -c"$c" -d"${secs}s" -s "$work/post.lua" "http://127.0.0.1:$SVC_PORT/cities")
      b1=$(busy)
      r=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
      n=$(echo "$out" | awk '/requests in/ {print $1}')
      us=$(python3 -c "print(round(($b1 - $b0) / $hz / $n * 1e6, 1))")
      echo "POST /cities round $round, counts $mode, $c clients: $r req/s, $us us of the machine per request"
      keep_result "post $c $mode" "$r"
      keep_result "postcpu $c $mode" "$us"
    done
  done
done

# The other forms of counting, pgbench alone, inserting one row per transaction.
echo "scale: inserts with other forms of counting (pgbench alone)"
stop_service
start_service "$(config kept)" -migrate
for _ in $(seq 100); do
  [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_trigger WHERE tgname = 'portal_count_insert'")" -ge 17 ] && break
  sleep 0.1
done
psql -q "$PG_DSN" <<'SQL'
CREATE TABLE alt_none (id bigserial PRIMARY KEY, city_name varchar, prov_id int4);
CREATE TABLE alt_rows (id bigserial PRIMARY KEY, city_name varchar, prov_id int4);
CREATE TABLE alt_deltas (id bigserial PRIMARY KEY, city_name varchar, prov_id int4);
CREATE TABLE alt_counter (slot int4 PRIMARY KEY, n int8) WITH (fillfactor = 50);
INSERT INTO alt_counter SELECT s, 0 FROM generate_series(0, 15) s;
CREATE TABLE alt_delta (n int8);
CREATE FUNCTION alt_rows_count() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN UPDATE alt_counter SET n = n + 1 WHERE slot = pg_backend_pid() % 16; RETURN NULL; END $f$;
CREATE TRIGGER c AFTER INSERT ON alt_rows FOR EACH ROW EXECUTE FUNCTION alt_rows_count();
CREATE FUNCTION alt_delta_count() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN INSERT INTO alt_delta VALUES (1); RETURN NULL; END $f$;
CREATE TRIGGER c AFTER INSERT ON alt_deltas FOR EACH ROW EXECUTE FUNCTION alt_delta_count();
SQL
for t in alt_none cities alt_rows alt_deltas; do
  echo "INSERT INTO $t (city_name, prov_id) VALUES ('Cimahi', 1);" >"$work/ins_$t.sql"
done
for round in $(seq 1 "$rounds"); do
  for c in 16 64; do
    line="pgbench inserts round $round, $c clients:"
    for t in alt_none cities alt_rows alt_deltas; do
      r=$(pgb "$work/ins_$t.sql" "$c")
      line+=" $t $r"
      keep_result "insert $c $t" "$r"
    done
    echo "$line"
  done
done

fi
# ---- medians ------------------------------------------------------------------------
echo
echo "medians of $rounds rounds (requests or transactions per second)"
if [ -n "$sizes" ]; then
printf '| rows | ours, page R in 1..1,000 | pgbench, the same SQL | pgbench, count(*) + page | ours / ours at %s | deep pages (OFFSET) | continued at rows/2 / page 1 |\n' "${sizes%% *}"
echo '|--:|--:|--:|--:|--:|--:|--:|'
first_n=${sizes%% *}
for n in $sizes; do
  printf '| %s | %s | %s | %s | %s | %s | %s / %s = %s |\n' "$n" "$(median_of "cities $n ours")" "$(median_of "cities $n kept")" "$(median_of "cities $n old")" \
    "$(ratio "$(median_of "cities $n ours")" "$(median_of "cities $first_n ours")")" "$(median_of "cities $n deep")" \
    "$(median_of "cities $n after")" "$(median_of "cities $n first")" "$(ratio "$(median_of "cities $n after")" "$(median_of "cities $n first")")"
done
fi
if [ -n "$article_sizes" ]; then
echo
echo '| articles | front page, ours | pgbench, the same SQL | pgbench, count(*) + page |'
echo '|--:|--:|--:|--:|'
for n in $article_sizes; do
  printf '| %s | %s | %s | %s |\n' "$n" "$(median_of "front $n ours")" "$(median_of "front $n kept")" "$(median_of "front $n old")"
done
a_first=${article_sizes%% *} a_last=${article_sizes##* }
echo "front page at $a_last / at $a_first: $(ratio "$(median_of "front $a_last ours")" "$(median_of "front $a_first ours")")"
fi
echo
part writes && for c in 16 64; do
  echo "POST /cities, $c clients: kept $(median_of "post $c kept"), scan $(median_of "post $c scan"): $(ratio "$(median_of "post $c kept")" "$(median_of "post $c scan")");" \
       "the machine's CPU per request $(median_of "postcpu $c kept") us against $(median_of "postcpu $c scan") us"
  echo "pgbench inserts, $c clients: none $(median_of "insert $c alt_none"), kept (statement trigger) $(median_of "insert $c cities")" \
       "($(ratio "$(median_of "insert $c cities")" "$(median_of "insert $c alt_none")")), row trigger on 16 shared rows $(median_of "insert $c alt_rows")" \
       "($(ratio "$(median_of "insert $c alt_rows")" "$(median_of "insert $c alt_none")")), delta rows $(median_of "insert $c alt_deltas")" \
       "($(ratio "$(median_of "insert $c alt_deltas")" "$(median_of "insert $c alt_none")"))"
done
part memory && echo "limit=-1 on $whole_rows rows: $(median_of "memory x1") MiB for one request, $(median_of "memory x4") MiB per request with four at once"
true
