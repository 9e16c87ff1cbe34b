#!/usr/bin/env bash
# A database that takes no connections (a listener in its place closes every
# connection at once and counts them): the connects the service makes a
# second, idle and under a load of GET /cities/:id (wrk, 16 connections), and
# the entries its statement log gets meanwhile. With BEFORE naming the build
# folder of an earlier tree (its server_bench built), both builds, one after
# the other. Service pinned to CPUs 0-7, wrk and the listener to 8-10 (on
# fewer CPUs, nothing is pinned).
#   bench/outage.sh [seconds]
# BUILD selects the build folder (default: build).
source "$(dirname "$0")/common.sh"
secs=${1:-5}

pin() { [ "$(nproc)" -ge 15 ] && taskset "$@" || { shift 2; "$@"; }; }
pin_pid() { [ "$(nproc)" -ge 15 ] && taskset -apc "$1" "$2" >/dev/null || true; }

build_bench
[ -z "${BEFORE:-}" ] || [ -x "$BEFORE/server_bench" ] || { echo "no $BEFORE/server_bench" >&2; exit 1; }
PG_PORT=$(free_port)
PG_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=bench sslmode=disable"
cat > "$work/by_id.lua" <<LUA
request = function() return wrk.format("GET", "/cities/" .. math.random(1, 1000)) end
LUA

entries() { grep -c '\[error\]' "$work/svc.out" || true; }

# run BUILD_FOLDER NAME
run() {
  coproc DB { exec taskset -c 10 python3 "$root/bench/refuser.py" "$PG_PORT"; }
  read -r _ <&"${DB[0]}"
  local saved=$build
  build=$1
  start_service "$(bench_config)"
  build=$saved
  pin_pid 0-7 "${pids[-1]}"
  local c0 e0 c1 e1 c2 e2 out
  echo >&"${DB[1]}"; read -r c0 <&"${DB[0]}"; e0=$(entries)
  sleep "$secs"
  echo >&"${DB[1]}"; read -r c1 <&"${DB[0]}"; e1=$(entries)
  out=$(pin -c 8-9 wrk -t2 -c16 -d"${secs}s" -s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT")
  echo >&"${DB[1]}"; read -r c2 <&"${DB[0]}"; e2=$(entries)
  stop_service
  eval "exec ${DB[1]}>&-"
  wait "$DB_PID" 2>/dev/null || true
  echo "  $2: idle $(python3 -c "print(f'{($c1 - $c0) / $secs:.1f}')") connects/s and $(python3 -c "print(f'{($e1 - $e0) / $secs:.1f}')") log entries/s;" \
       "under load ($(awk '/Requests\/sec/ {print $2}' <<<"$out") req/s, all 500)" \
       "$(python3 -c "print(f'{($c2 - $c1) / $secs:.1f}')") connects/s and $(python3 -c "print(f'{($e2 - $e1) / $secs:.1f}')") log entries/s;" \
       "$c2 connects and $e2 entries in all, the start's included"
}

echo "the database takes no connections; ${secs}s idle, then ${secs}s of load"
run "$build" after
[ -z "${BEFORE:-}" ] || run "$BEFORE" before
