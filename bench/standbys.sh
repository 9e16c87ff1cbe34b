#!/usr/bin/env bash
# Reads spread over streaming standbys, in one run (rounds alternating the
# set-ups, medians of the rounds):
#   a primary and two asynchronous standbys streaming from it, each on 2
#   cores of its own; 100,000 cities and a portal of 100,000 articles
#   by_id  GET /cities/:id (a random id)
#   front  GET /articles?filter[is_publish]=true&sort=-published_at&limit=10&embed=categories,files,created_by
# each with the primary alone, the primary and one standby, and the primary
# and both ([db.postgres] standbys), the last two also with the primary
# taking its turn of the reads (primary-reads = true); and with both standbys:
#   token  GET /cities/:id carrying the X-Read-After of a write just answered,
#          against the same without it
#   share  the reads each server took (portal_db_reads_total)
# Then what limits the next step:
#   writes POST /cities with the standbys configured (each write also asks for
#          its position) against the primary alone
#   replay under that write load, how far the standbys' replay falls behind
#          (pg_stat_replication) and the write-ahead log written a second
#   ping   GET /ping of the instance, its ceiling on its cores
# On a machine of fewer than 8 cores all the servers share every core: the
# figures then show the standbys' share of reads and the token's cost, not
# what standbys add.
#   bench/standbys.sh [seconds] [rounds] [clients]     (8 3 64)
cores=$(nproc)
if [ "$cores" -ge 8 ]; then
  # 0-1, 2-3, 4-5 for the three servers; of the rest, the larger half for the service.
  rest=$((cores - 6))
  export BENCH_PG_CPUS=${BENCH_PG_CPUS:-0-1}
  export BENCH_SVC_CPUS=${BENCH_SVC_CPUS:-6-$((6 + (rest + 1) / 2 - 1))}
  export BENCH_LOAD_CPUS=${BENCH_LOAD_CPUS:-$((6 + (rest + 1) / 2))-$((cores - 1))}
  STANDBY_CPUS=(2-3 4-5)
else
  STANDBY_CPUS=("0-$((cores - 1))" "0-$((cores - 1))")
fi
source "$(dirname "$0")/common.sh"
secs=${1:-8}
rounds=${2:-3}
clients=${3:-64}
rows=100000
results=$work/results.tsv
: >"$results"

chmod 755 "$work"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
build_bench
start_pg shared_buffers=1GB
cities_by_id "$(bench_config)" "$rows"
fill_portal "$rows"
psql -q "$PG_DSN" -c "VACUUM ANALYZE"

standby_dsn=()
for i in 0 1; do
  port=$(free_port)
  taskset -c "${STANDBY_CPUS[$i]}" "$root/scripts/pg-standby" start "$work/standby$i" "$port" "$PG_PORT"
  standby_dsn+=("host=127.0.0.1 port=$port user=postgres dbname=bench sslmode=disable")
  echo "standbys: standby $((i + 1)) on port $port, cores ${STANDBY_CPUS[$i]}" >&2
done
# Asynchronous, as standbys for reads are: a commit waits for none of them.
psql -q "$PG_DSN" -c "ALTER SYSTEM SET synchronous_standby_names = ''" -c "SELECT pg_reload_conf()" >/dev/null
for d in "$work/standby0" "$work/standby1"; do pids_pg+=("$d"); done
stop_standbys() { for d in "${pids_pg[@]}"; do "$root/scripts/pg-stop" "$d" >/dev/null 2>&1 || true; done; }
trap 'stop_standbys; cleanup' EXIT

# config N[p]: the service's configuration with the first N standbys (and
# with p, the primary in the rotation).
config() {
  local list="" i
  for ((i = 0; i < ${1%p}; i++)); do list+="${list:+, }\"${standby_dsn[$i]}\""; done
  bench_config "max-connections = 32
standby-max-connections = 32
${list:+standbys = [$list]}
primary-reads = $([ "${1%p}" != "$1" ] && echo true || echo false)
[metrics]
enable = true"
}
# Until the service's standbys all take reads.
wait_rotation() {
  for _ in $(seq 100); do
    [ "$(curl -s "http://127.0.0.1:$SVC_PORT/metrics" | awk '/^portal_db_standby_in_rotation\{/ {n += $2} END {print n + 0}')" = "$1" ] && return 0
    sleep 0.1
  done
  echo "the standbys did not come into rotation" >&2; exit 1
}
reads_of() { curl -s "http://127.0.0.1:$SVC_PORT/metrics" | awk -v s="$1" '$1 == "portal_db_reads_total{server=\"" s "\"}" {print $2}'; }

front='/articles?filter%5Bis_publish%5D=true&sort=-published_at&limit=10&embed=categories,files,created_by'
printf 'request = function() return wrk.format("GET", "%s") end\n' "$front" >"$work/front.lua"
cat >"$work/post.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format('POST', '/cities', {['Content-Type'] = 'application/json'}, '{"city_name":"bench ' .. n .. '","prov_id":7}')
end
LUA
# token.lua: by_id reads carrying the token a write just answered.
token_lua() {
  local token
  token=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' -d '{"city_name":"token","prov_id":1}' \
    "http://127.0.0.1:$SVC_PORT/cities" | awk -F': ' 'tolower($1) == "x-read-after" {sub(/\r$/, "", $2); print $2}')
  [ -n "$token" ] || { echo "no X-Read-After in a write's answer" >&2; exit 1; }
  cat >"$work/token.lua" <<LUA
request = function()
  return wrk.format("GET", "/cities/" .. math.random(1, $rows), {["X-Read-After"] = "$token"})
end
LUA
}
run() {  # run KEY SCRIPT [PATH]
  keep_result "$1" "$(wrk_rps "http://127.0.0.1:$SVC_PORT${3:-/}" -t "$load_cores" -c "$clients" -d "${secs}s" -s "$2")"
}

for ((r = 1; r <= rounds; r++)); do
  for n in 0 1 1p 2 2p; do
    start_service "$(config "$n")"
    [ "$n" = 0 ] || wait_rotation "${n%p}"
    run "by_id.$n" "$work/by_id.lua"
    run "front.$n" "$work/front.lua"
    if [ "$n" = 2 ]; then
      token_lua
      run token "$work/token.lua"
      run plain "$work/by_id.lua"
      for s in primary "127.0.0.1:$(sed 's/.*port=\([0-9]*\).*/\1/' <<<"${standby_dsn[0]}")" \
               "127.0.0.1:$(sed 's/.*port=\([0-9]*\).*/\1/' <<<"${standby_dsn[1]}")"; do
        keep_result "reads.$s" "$(reads_of "$s")"
      done
    fi
    stop_service
  done
  echo "standbys: round $r of $rounds done" >&2
done

# ---- what limits the next step ---------------------------------------------------
wal() { psql -tA "$PG_DSN" -c "SELECT pg_current_wal_lsn()"; }
for n in 0 2; do
  start_service "$(config "$n")"
  [ "$n" = 0 ] || wait_rotation "$n"
  w0=$(wal)
  if [ "$n" = 2 ]; then
    # Sampled each second while the writes run: the standbys' replay behind the primary's position.
    (for _ in $(seq "$secs"); do
       psql -tA "$PG_DSN" -c "SELECT max(pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn)), max(extract(epoch FROM replay_lag) * 1000)
                              FROM pg_stat_replication"
       sleep 1
     done) >"$work/replay.txt" &
    sampler=$!
  fi
  run "writes.$n" "$work/post.lua" /cities
  keep_result "wal.$n" "$(psql -tA "$PG_DSN" -c "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '$w0') / $secs")"
  [ "$n" = 2 ] && wait "$sampler"
  [ "$n" = 0 ] && keep_result ping "$(wrk_rps "http://127.0.0.1:$SVC_PORT/ping" -t "$load_cores" -c "$clients" -d "${secs}s")"
  stop_service
done

m() { median_of "$1"; }
echo
echo "## Standbys: $rows cities and articles; $secs s a run, $rounds rounds (medians), $clients connections"
echo "cores: primary $PG_CPUS, standbys ${STANDBY_CPUS[*]}, service $SVC_CPUS, wrk $LOAD_CPUS"
echo
echo "(p: the primary takes its turn of the reads too)"
echo
echo "| read | primary alone | + 1 standby | + 1, p | + 2 standbys | + 2, p | × with 1 | × 1, p | × with 2 | × 2, p |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for k in by_id front; do
  line="| $k | $(m "$k.0")"
  for n in 1 1p 2 2p; do line+=" | $(m "$k.$n")"; done
  for n in 1 1p 2 2p; do line+=" | $(ratio "$(m "$k.$n")" "$(m "$k.0")")"; done
  echo "$line |"
done
echo
echo "token: by_id with a fresh X-Read-After $(m token) req/s against $(m plain) without: a read with it costs" \
     "$(python3 -c "print(f'{(float($(m plain)) / float($(m token)) - 1) * 100:+.1f} %')")"
echo "share of the reads (last round, since the service started):"
awk -F'\t' '$1 ~ /^reads\./ {sub(/^reads\./, "", $1); v[$1] = $2; t += $2} END {for (k in v) printf "  %s %d (%.1f %%)\n", k, v[k], 100 * v[k] / t}' \
  <(grep '^reads\.' "$results" | tail -n 3)
echo
echo "writes: POST /cities with 2 standbys $(m writes.2) req/s against $(m writes.0) with the primary alone" \
     "($(ratio "$(m writes.2)" "$(m writes.0)") ×); write-ahead log $(python3 -c "print(f'{float($(m wal.2)) / 1048576:.1f}')") MiB/s"
echo "replay under that load, each second: bytes behind, replay lag (ms):"
sed 's/^/  /; s/|/  /' "$work/replay.txt"
echo "ping: the instance answers GET /ping at $(m ping) req/s on its cores"
