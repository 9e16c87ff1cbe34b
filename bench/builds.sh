#!/usr/bin/env bash
# What writes cost with this build against another one (a build folder of
# another tree, holding its server_bench): each build's service migrates and
# keeps (folds) a database of its own in one PostgreSQL; in each round, for
# each build in turn (the order alternating), pgbench inserts into its cities
# (one row a transaction) and wrk sends POST /cities to its service. Prints
# each round and the medians, with this build's as a fraction of the other's
# (the median of the rounds' fractions).
#   bench/builds.sh OTHER_BUILD [rounds] [seconds] [clients]   (- 8 6 16)
# BUILD selects this build's folder (default: build). Pinned with taskset:
# PostgreSQL on cores 0-5 (PG_CPUS), the services 9-12, pgbench and wrk 6-8.
source "$(dirname "$0")/common.sh"
other=${1:?"usage: bench/builds.sh OTHER_BUILD [rounds] [seconds] [clients]"}
other=$(cd "$other" && pwd)
rounds=${2:-8}
secs=${3:-6}
clients=${4:-16}
[ -x "$other/server_bench" ] || { echo "builds: no $other/server_bench (cmake --build $other --target server_bench)" >&2; exit 1; }

chmod 755 "$work"
build_bench
PG_CPUS=${PG_CPUS:-0-5}
start_pg
declare -A port
# serve NAME BUILD: the service of BUILD on database NAME, migrated, folding
serve() {
  local name=$1 b=$2 dsn
  psql -q "$PG_DSN" -c "CREATE DATABASE $name"
  dsn="host=127.0.0.1 port=$PG_PORT user=postgres dbname=$name sslmode=disable"
  port[$name]=$(free_port)
  mkdir -p "$b/benchroot/config/toml" "$work/$name/storage"
  printf '[app]\nport = "127.0.0.1:%s"\nname = "portal"\nproduction = true\n[logger]\nlevel = "error"\n[db.postgres]\ndsn = "%s"\n' \
    "${port[$name]}" "$dsn" >"$b/benchroot/config/toml/config.toml"
  (cd "$work/$name" && exec taskset -c 9-12 "$b/server_bench" -migrate >"$work/$name.out" 2>&1) &
  pids+=($!)
  for _ in $(seq 200); do  # the counts follow the tables
    [ "$(psql -tA "$dsn" -c "SELECT count(*) FROM pg_trigger WHERE tgname = 'portal_count_insert'" 2>/dev/null)" = 17 ] && return
    sleep 0.1
  done
  echo "builds: the service of $b did not migrate" >&2; exit 1
}
serve other "$other"
serve this "$build"
echo "INSERT INTO cities (city_name, prov_id) VALUES ('written', 1);" >"$work/insert.sql"
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"city_name":"Cimahi","prov_id":1}'
wrk.headers["Content-Type"] = "application/json"
LUA
results=$work/results.tsv
: >"$results"
for round in $(seq "$rounds"); do
  line="round $round:"
  order="other this"; [ $((round % 2)) = 0 ] && order="this other"
  for name in $order; do
    ins=$(taskset -c 6-8 pgbench -n -M prepared -c "$clients" -j 3 -T "$secs" -f "$work/insert.sql" -h 127.0.0.1 \
      -p "$PG_PORT" -U postgres "$name" 2>/dev/null | awk '/^tps = / {printf "%d", $3}')
    post=$(taskset -c 6-8 wrk -t2 -c"$clients" -d"${secs}s" -s "$work/post.lua" "http://127.0.0.1:${port[$name]}/cities" |
      awk '/Requests\/sec/ {printf "%d", $2}')
    printf '%s\t%s\t%s\t%s\n' "$round" "$name" "$ins" "$post" >>"$results"
    line+=" $name: pgbench $ins inserts/s, POST $post req/s;"
  done
  echo "$line"
done
python3 - "$results" "$clients" <<'PY'
import statistics, sys
rows = [l.split('\t') for l in open(sys.argv[1]).read().split('\n') if l]
by = {}
for r, name, ins, post in rows:
    by.setdefault(name, {})[int(r)] = (float(ins), float(post))
for i, what in ((0, 'pgbench inserts/s'), (1, 'POST /cities req/s')):
    other = [by['other'][r][i] for r in sorted(by['other'])]
    this = [by['this'][r][i] for r in sorted(by['this'])]
    frac = statistics.median(t / o for t, o in zip(this, other))
    print(f"{what}, {sys.argv[2]} clients: other {statistics.median(other):.0f}, this {statistics.median(this):.0f}: {frac:.2f}")
PY
