#!/usr/bin/env bash
# What the access log costs: [logger] access off against on, in one run,
# rounds alternating, for GET /ping (the cheapest answer, where one entry per
# request weighs most) and GET /cities/:id. The service is pinned to two
# processors, wrk to two others and PostgreSQL to the rest (taskset), so
# that neither takes the service's time; its log goes to a file, as a
# collector would read it. Both arms log at level info (the entries are info entries)
# in production mode. Prints req/s, the service's CPU time per request and
# the on/off ratios.
#   [ACCESS_CPUS=a,b,c,d[,...]] bench/access.sh [seconds] [concurrency] [rounds]      (10 64 5)
secs=${1:-10}
conc=${2:-64}
rounds=${3:-5}
rows=10000

# Two processors for the service, two more for wrk, from those this script
# may use, or from ACCESS_CPUS ("6,7,8,9,13": on a shared machine, the idle
# ones); PostgreSQL on the rest. The pinning itself is common.sh's.
if [ -n "${ACCESS_CPUS:-}" ]; then
  IFS=, read -r -a cpus <<<"$ACCESS_CPUS"
else
  mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
fi
[ "${#cpus[@]}" -ge 5 ] || { echo "access.sh: needs 5 processors to pin PostgreSQL, the service and wrk apart" >&2; exit 1; }
export BENCH_SVC_CPUS="${cpus[0]},${cpus[1]}" BENCH_LOAD_CPUS="${cpus[2]},${cpus[3]}"
BENCH_PG_CPUS=$(IFS=,; echo "${cpus[*]:4}")
export BENCH_PG_CPUS
source "$(dirname "$0")/common.sh"
chmod 755 "$work"
build_bench
start_pg
base=$(printf 'name = "portal"\nproduction = true\n[logger]\nlevel = "info"\n[db.postgres]\ndsn = "%s"\n' "$PG_DSN")
logged=$(printf '%s' "$base" | sed 's/^level = "info"$/level = "info"\naccess = true/')

cities_by_id "$base" "$rows"

# measure CONFIG PATH-OR-SCRIPT -> "req/s cpu-us-per-request log-lines"
measure() {
  start_service "$1"
  local pid=${pids[-1]} out t0 t1 n target=(-s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT")
  [ "$2" = ping ] && target=("http://127.0.0.1:$SVC_PORT/ping")
  t0=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c"$conc" -d"${secs}s" "${target[@]}")
  t1=$(cpu_ticks "$pid")
  stop_service
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(python3 -c "print(f'{($t1 - $t0) / $hz / $n * 1e6:.1f}')")" \
    "$(grep -c '"message":"request"' "$work/svc.err" || true)"
}

echo "service on processors $SVC_CPUS ($(nproc --all) in all), wrk on $LOAD_CPUS; concurrency $conc, ${secs}s per measurement, $rounds rounds"
for what in ping by_id; do
  ratios=()
  for r in $(seq "$rounds"); do
    read -r o oc _ < <(measure "$base" "$what")
    read -r w wc lines < <(measure "$logged" "$what")
    ratios+=("$(ratio "$w" "$o")")
    echo "$what round $r: off $o req/s ($oc us CPU/req), on $w req/s ($wc us CPU/req, $lines entries), on/off ${ratios[-1]}"
  done
  echo "$what: median on/off $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}')"
done
