#!/usr/bin/env bash
# A page in one request, in one run (rounds alternating between the sizes,
# medians of the rounds; every figure beside a reference measured with it):
#   data at each size (a database each, both served at once): N articles,
#     half of them published, each at its own time, 3 files and 2 categories
#     each, 1,000 users, 50 categories; one word in exactly 10 articles
#     ("zamrud"), another in exactly 0.1 % of them ("kelapa");
#   article  GET /articles/:id?embed=categories,files,created_by (random id)
#   front    GET /articles?filter[is_publish]=true&sort=-published_at&limit=10&embed=categories,files,created_by
#   after    GET /articles?filter[categories.id]=N&after=T: the page after a
#            random article of category N (not counted)
#   first    GET /articles?filter[categories.id]=N (random N): page 1 and its exact count
#   rare     GET /articles?search=zamrud (10 matches, counted and ranked)
#   common   GET /articles?search=kelapa (0.1 % of the articles)
# each against pgbench -M prepared running the statements the service runs
# for it, captured from PostgreSQL's log, with the same values (a list's
# count and page in one pipeline, as the service sends them in one write),
# the best of 4, 16 and 64 clients; the article and the front page also
# against the same page fetched as it takes without embed: the article, its
# category links, each category, its files, its author (6 requests), or the
# list, then per card its category links, its first category, its files,
# its author (41). wrk runs one connection a thread, each walking whole
# pages in turn and reading the ids it follows from the answers, as a
# browser would; pages a second count the unfinished pages as their
# fraction. Also: the search take-over of the loaded articles by -migrate,
# the database round trips of each request (strace: the service's writes to
# its database connections) and its statements (the log), and EXPLAIN
# (ANALYZE, BUFFERS) of each statement at each size (PAGES_PLANS=FILE keeps
# the plans).
#   bench/pages.sh [seconds] [rounds] [sizes] [clients]     (6 3 "10000 1000000" 64)
source "$(dirname "$0")/common.sh"
secs=${1:-6}
rounds=${2:-3}
sizes=${3:-"10000 1000000"}
clients=${4:-64}
rare=zamrud common=kelapa
cases=(article front after first rare common)
results=$work/results.tsv
: >"$results"

chmod 755 "$work"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
build_bench
# The largest size's tables and indexes (about 2 GB at 1,000,000 articles) in
# PostgreSQL's own buffers, as a server of that size would be set up.
start_pg shared_buffers=2GB
elapsed() { python3 -c "import time; print(f'{time.time() - $1:.1f}')"; }
now() { python3 -c "import time; print(time.time())"; }
search_triggers() { psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_trigger WHERE tgrelid = 'articles'::regclass AND tgname LIKE 'portal\\_search\\_%'"; }
wait_migrated() {  # the counts of the 17 tables and the documents of the articles follow the tables
  for _ in $(seq 9000); do
    [ "$(psql -tA "$PG_DSN" -c "SELECT count(*) FROM pg_trigger WHERE tgname = 'portal_count_insert'")" -ge 17 ] &&
      [ "$(search_triggers)" = 4 ] && return 0
    sleep 0.2
  done
  echo "the migration did not end" >&2; exit 1
}

# load N: the portal's rows, set-based; the articles' search documents are
# left to the next -migrate (their triggers dropped meanwhile).
load() {
  local n=$1
  for e in insert update delete truncate; do psql -q "$PG_DSN" -c "DROP TRIGGER portal_search_$e ON articles"; done
  fill_portal "$n" \
    "description='description of article ' || i || CASE WHEN i % (n / 10) = 7 THEN ' $rare' ELSE '' END || CASE WHEN i % 1000 = 3 THEN ' $common' ELSE '' END"
}

declare -A svc_port svc_pid
for n in $sizes; do
  psql -q "$PG_DSN" -c "CREATE DATABASE pages_$n"
  PG_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=pages_$n sslmode=disable"
  start_service "$(bench_config)" -migrate
  wait_migrated
  t0=$(now)
  load "$n"
  echo "pages: $n articles, $((3 * n)) files, $((2 * n)) category links loaded in $(elapsed "$t0") s"
  stop_service
  t0=$(now)
  start_service "$(bench_config)" -migrate
  wait_migrated
  echo "pages: the search take-over of $n articles by -migrate: $(elapsed "$t0") s" \
       "($(psql -tA "$PG_DSN" -c "SELECT count(*) FROM portal_search.articles") documents)"
  psql -q "$PG_DSN" -c "VACUUM ANALYZE portal_search.articles"
  for w in "$rare" "$common"; do
    echo "pages: \"$w\" in $(psql -tA "$PG_DSN" -c "SELECT count(*) FROM articles WHERE description LIKE '% $w%'") of $n articles"
  done
  svc_port[$n]=$SVC_PORT svc_pid[$n]=${pids[-1]}
done
use() { SVC_PORT=${svc_port[$1]} PGB_DB=pages_$1 PG_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=pages_$1 sslmode=disable"; }

# ---- the pages: wrk scripts ----------------------------------------------------------
# pages_lua FILE N START FOLLOW: each connection walks pages; START (Lua, n
# the N articles) returns a page's first path, FOLLOW (Lua, given path and body)
# the paths an answer leads to, fetched next. Prints pages and requests a
# second and the answers that were not 200.
pages_lua() {
  cat >"$1" <<LUA
local threads = {}
function setup(thread) table.insert(threads, thread); thread:set("seed", #threads) end
local function encode(s)  -- base64url, unpadded
  local abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
  return ((s:gsub(".", function(c)
    local bits, b = "", c:byte()
    for i = 8, 1, -1 do bits = bits .. (b % 2 ^ i - b % 2 ^ (i - 1) > 0 and "1" or "0") end
    return bits
  end) .. "0000"):gsub("%d%d%d?%d?%d?%d?", function(x)
    if #x < 6 then return "" end
    local v = 0
    for i = 1, 6 do v = v + (x:sub(i, i) == "1" and 2 ^ (6 - i) or 0) end
    return abc:sub(v + 1, v + 1)
  end))
end
local n = $2
local function start() $3 end
local function follow(path, body) $4 end
local queue, current = {}, 0
function init(args)
  math.randomseed(seed * 7919 + os.time())
  pages, in_pages, failed = 0, 0, 0
  queue = {start()}
end
function request() return wrk.format("GET", queue[1]) end
function response(status, headers, body)
  if status ~= 200 then failed = failed + 1 end
  local path = table.remove(queue, 1)
  local next = follow(path, body) or {}
  for i = #next, 1, -1 do table.insert(queue, 1, next[i]) end
  current = current + 1
  if #queue == 0 then pages, in_pages, current, queue = pages + 1, in_pages + current, 0, {start()} end
end
function done(summary, latency, requests)
  local p, r, f = 0, 0, 0
  for _, t in ipairs(threads) do p, r, f = p + t:get("pages"), r + t:get("in_pages"), f + t:get("failed") end
  local s = summary.duration / 1e6
  io.write(string.format("pages/s %.1f requests/s %.1f failed %d\n", summary.requests / (p > 0 and r / p or 1) / s, summary.requests / s, f))
end
LUA
}
embed='embed=categories,files,created_by'
front='/articles?filter%5Bis_publish%5D=true&sort=-published_at&limit=10'
of_article() { echo "\"/article-category-details?filter%5Barticle_id%5D=\" .. $1"; }
links='if path:find("^/article%-category%-details") then local out = {}
    for c in body:gmatch([["category_id":(%d+)]]) do out[#out + 1] = "/article-categories/" .. c; if first then break end end
    return out end'
for n in $sizes; do
  pages_lua "$work/$n.article.lua" "$n" "return \"/articles/\" .. math.random(1, n) .. \"?$embed\"" ""
  pages_lua "$work/$n.article.old.lua" "$n" 'return "/articles/" .. math.random(1, n)' "local first = false
    local id = path:match(\"^/articles/(%d+)\$\")
    if id then return {$(of_article id), \"/article-files?filter%5Barticle_id%5D=\" .. id,
      \"/users/\" .. body:match([[\"created_by_id\":(%d+)]])} end
    $links"
  pages_lua "$work/$n.front.lua" "$n" "return \"$front&$embed\"" ""
  pages_lua "$work/$n.front.old.lua" "$n" "return \"$front\"" "local first = true
    if path:find(\"^/articles%?\") then local out = {}
      for id, by in body:gmatch([[\"id\":(%d+),.-\"created_by_id\":(%d+)]]) do
        out[#out + 1] = $(of_article id); out[#out + 1] = \"/article-files?filter%5Barticle_id%5D=\" .. id
        out[#out + 1] = \"/users/\" .. by
      end
      return out end
    $links"
  pages_lua "$work/$n.after.lua" "$n" 'local i = math.random(1, n)
    return "/articles?filter%5Bcategories.id%5D=" .. (1 + i % 50) .. "&after=" .. encode("[\"" .. i .. "\"]")' ""
  pages_lua "$work/$n.first.lua" "$n" 'return "/articles?filter%5Bcategories.id%5D=" .. math.random(1, 50)' ""
  pages_lua "$work/$n.rare.lua" "$n" "return \"/articles?search=$rare\"" ""
  pages_lua "$work/$n.common.lua" "$n" "return \"/articles?search=$common\"" ""
done
token() { python3 -c "import base64,sys; print(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip('='))" "[\"$1\"]"; }
# One request of each, as captured, at size $1.
case_path() {
  local n=$1 i=$(($1 / 2 + 7))
  case $2 in
    article) echo "/articles/$i?$embed" ;;
    front) echo "$front&$embed" ;;
    after) echo "/articles?filter%5Bcategories.id%5D=$((1 + i % 50))&after=$(token "$i")" ;;
    first) echo "/articles?filter%5Bcategories.id%5D=3" ;;
    rare) echo "/articles?search=$rare" ;;
    common) echo "/articles?search=$common" ;;
  esac
}
# The values pgbench draws for each (over the captured ones): as wrk does.
case_sets() {
  case $2 in
    article) echo "\\set s0_1 random(1, $1)" ;;
    after) printf '%s\n' "\\set i random(1, $1)" "\\set s0_1 1 + :i % 50" "\\set s0_2 :i" ;;
    first) printf '%s\n' "\\set c random(1, 50)" "\\set s0_1 :c" "\\set s1_1 :c" ;;
  esac
}

# ---- the service's statements --------------------------------------------------------
# capture NAME PATH: the statements of GET PATH from PostgreSQL's log, as a
# pgbench script ($work/NAME.sql, the values as NAME.args, parameter j of
# statement k named s<k>_<j>; NULL, an OFFSET of none, as 0) and as EXPLAIN
# statements (NAME.explain); prints how many statements the request ran.
capture() {
  local log=$work/pg/server.log at
  curl -sf "http://127.0.0.1:$SVC_PORT$2" >/dev/null
  sleep 0.2
  at=$(stat -c %s "$log")
  curl -sf "http://127.0.0.1:$SVC_PORT$2" >"$work/$1.json"
  sleep 0.3
  tail -c +$((at + 1)) "$log" >"$work/$1.log"
  python3 - "$work/$1.log" "$work/$1" <<'PY'
import re, sys
lines = open(sys.argv[1], errors="replace").read().splitlines()
out = sys.argv[2]
stmts = []
for i, line in enumerate(lines):
    m = re.search(r"\[(\d+)\] LOG:  duration: [0-9.]+ ms  execute ([^:]+): (.*)$", line)
    if not m or m.group(2) == "<unnamed>":  # the service's own upkeep (folding the counts)
        continue
    values = []
    for later in lines[i + 1:i + 3]:
        d = re.search(r"\[%s\] DETAIL:  parameters: (.*)$" % m.group(1), later)
        if d:
            values = re.findall(r"\$\d+ = (NULL|'(?:[^']|'')*')", d.group(1))
            break
    stmts.append((m.group(3), values))
with open(out + ".sql", "w") as f, open(out + ".args", "w") as a, open(out + ".explain", "w") as e:
    if len(stmts) > 1:
        f.write("\\startpipeline\n")
    for k, (sql, values) in enumerate(stmts):
        f.write(re.sub(r"\$(\d+)", lambda m: ":s%d_%s" % (k, m.group(1)), sql) + ";\n")
        for j, v in enumerate(values, 1):
            a.write("--define=s%d_%d=%s\n" % (k, j, "0" if v == "NULL" else v[1:-1].replace("''", "'")))
        e.write("EXPLAIN (ANALYZE, BUFFERS) " + re.sub(r"\$(\d+)", lambda m: values[int(m.group(1)) - 1], sql) + ";\n")
    if len(stmts) > 1:
        f.write("\\endpipeline\n")
print(len(stmts))
PY
}

# round_trips PID PATH: the service's writes to its database connections per
# GET PATH, over 20 requests in a row (its upkeep, folding the counts, left
# out), once each connection has the statements prepared (a statement's
# first use on a connection prepares it in a round trip of its own).
round_trips() {
  local trace=$work/trace.txt t
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$SVC_PORT$2" >/dev/null; done
  strace -f -qq -yy -e trace=sendto,sendmsg,write,writev -s 64 -p "$1" -o "$trace" &
  t=$!
  sleep 1
  for _ in $(seq 20); do curl -sf "http://127.0.0.1:$SVC_PORT$2" >/dev/null; done
  kill -INT "$t"
  wait "$t" 2>/dev/null || true
  python3 -c "print($(grep -F ":$PG_PORT]" "$trace" | grep -cv -e to_regproc -e portal_counts.fold -e VACUUM || true) / 20)"
}

psql -q "$PG_DSN" -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "SELECT pg_reload_conf()" >/dev/null
for n in $sizes; do
  use "$n"
  for c in "${cases[@]}"; do
    keep_result "$n $c statements" "$(capture "$n.$c" "$(case_path "$n" "$c")")"
    { case_sets "$n" "$c"; cat "$work/$n.$c.sql"; } >"$work/$n.$c.pgb"
  done
done
psql -q "$PG_DSN" -c "ALTER SYSTEM RESET log_min_duration_statement" -c "SELECT pg_reload_conf()" >/dev/null
for n in $sizes; do
  use "$n"
  for c in "${cases[@]}"; do keep_result "$n $c trips" "$(round_trips "${svc_pid[$n]}" "$(case_path "$n" "$c")")"; done
done
first_n=${sizes%% *}
echo "pages: the statements of $first_n, as pgbench runs them:"
for c in "${cases[@]}"; do echo "-- $c"; cat "$work/$first_n.$c.pgb" "$work/$first_n.$c.args"; done

# ---- rounds --------------------------------------------------------------------------
wrk_pages() {  # wrk_pages LUA -> pages a second
  local out
  out=$(wrk -t"$clients" -c"$clients" -d"${secs}s" -s "$1" "http://127.0.0.1:$SVC_PORT")
  awk '/^pages\/s/ && $6 > 0 {print "pages: " $6 " answers not 200" > "/dev/stderr"}' <<<"$out"
  awk '/^pages\/s/ {print $2}' <<<"$out"
}
echo "pages: ${secs}s each, wrk -t$clients -c$clients; pgbench the best of 4, 16, 64 clients; pages (or transactions) a second"
# Each case at each size in turn, then its references the same way, so that
# what a ratio compares is measured seconds apart.
last() { awk -F'\t' -v k="$1" '$1 == k {v = $2} END {print v}' "$results"; }
for round in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    for n in $sizes; do use "$n"; keep_result "$n $c ours" "$(wrk_pages "$work/$n.$c.lua")"; done
    for n in $sizes; do
      use "$n"
      mapfile -t defs <"$work/$n.$c.args"
      keep_result "$n $c pgbench" "$(printf '%.0f' "$(pgb_best "$work/$n.$c.pgb" "${defs[@]}")")"
      keep_result "$n $c ours/pgbench" "$(ratio "$(last "$n $c ours")" "$(last "$n $c pgbench")")"
    done
    if [ -f "$work/$first_n.$c.old.lua" ]; then
      for n in $sizes; do
        use "$n"
        keep_result "$n $c old" "$(wrk_pages "$work/$n.$c.old.lua")"
        keep_result "$n $c ours/old" "$(ratio "$(last "$n $c ours")" "$(last "$n $c old")")"
      done
    fi
    for n in $sizes; do
      keep_result "$n $c by size" "$(ratio "$(last "$n $c ours")" "$(last "$first_n $c ours")")"
      line="round $round, $n articles, $c: ours $(last "$n $c ours"), pgbench $(last "$n $c pgbench") ($(last "$n $c ours/pgbench"))"
      [ -f "$work/$n.$c.old.lua" ] && line+=", today's way $(last "$n $c old") ($(last "$n $c ours/old"))"
      echo "$line; ours / ours at $first_n $(last "$n $c by size")"
    done
  done
done

# ---- plans ---------------------------------------------------------------------------
plans=${PAGES_PLANS:-$work/plans.txt}
: >"$plans"
echo
echo "EXPLAIN (ANALYZE, BUFFERS), the second run of each statement (full plans: $plans)"
for n in $sizes; do
  use "$n"
  for c in "${cases[@]}"; do
    psql -q "$PG_DSN" -f "$work/$n.$c.explain" >/dev/null
    { echo "== $n articles, $c"; psql -q "$PG_DSN" -f "$work/$n.$c.explain"; } >>"$plans"
    echo "$n $c: $(psql -q "$PG_DSN" -f "$work/$n.$c.explain" |
      awk '/^ *Buffers:/ && !b {b = $0} /Execution Time/ {print $3 " ms, " b; b = ""}' | sed 's/  */ /g' | paste -sd';')"
  done
done

# ---- medians -------------------------------------------------------------------------
echo
echo "medians of $rounds rounds (pages or transactions a second; each ratio the median of the rounds' ratios)"
echo "| page | articles | ours | pgbench, the same SQL | ours / pgbench | today's way | ours / today's | ours / ours at $first_n | round trips | statements |"
echo "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
for c in "${cases[@]}"; do
  for n in $sizes; do
    old="" vs_old=""
    if [ -f "$work/$n.$c.old.lua" ]; then old=$(median_of "$n $c old") vs_old=$(median_of "$n $c ours/old"); fi
    echo "| $c | $n | $(median_of "$n $c ours") | $(median_of "$n $c pgbench") | $(median_of "$n $c ours/pgbench") |" \
         "$old | $vs_old | $(median_of "$n $c by size") | $(median_of "$n $c trips") | $(median_of "$n $c statements") |"
  done
done
