#!/usr/bin/env bash
# What watching costs: GET /cities/:id with [metrics] off against on
# (request counts and durations, a request id made for every answer), in
# one run, rounds alternating; then, with metrics on, the same load while a
# scraper reads the metrics page ten times a second, against the same load
# without it: the latency percentiles and the slowest answer show whether a
# scrape holds a worker up. Prints req/s, the service's CPU time per request
# and wrk's latency percentiles.
#   bench/metrics.sh [seconds] [concurrency] [rounds]      (10 64 3)
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conc=${2:-64}
rounds=${3:-3}
rows=10000

chmod 755 "$work"
build_bench
start_pg
base=$(bench_config)
watched=$(printf '%s\n[metrics]\nenable = true' "$base")

cities_by_id "$base" "$rows"

# measure CONFIG [scrape] -> "req/s cpu-us-per-request p50 p99 max"
measure() {
  start_service "$1"
  local pid=${pids[-1]} out t0 t1 n scraper=""
  if [ "${2:-}" = scrape ]; then
    # One connection kept, as Prometheus keeps it; each scrape's time from
    # sending to the last byte goes to scrapes.txt.
    python3 - "$SVC_PORT" "$work/scrapes.txt" <<'PY' &
import http.client, sys, time
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
with open(sys.argv[2], "a") as out:
    while True:
        t0 = time.perf_counter()
        conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
        conn.getresponse().read()
        out.write(f"{(time.perf_counter() - t0) * 1e3:.3f}\n")
        out.flush()
        time.sleep(0.1)
PY
    scraper=$!
  fi
  t0=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c"$conc" -d"${secs}s" --latency -s "$work/by_id.lua" "http://127.0.0.1:$SVC_PORT")
  t1=$(cpu_ticks "$pid")
  if [ -n "$scraper" ]; then kill "$scraper"; wait "$scraper" 2>/dev/null || true; fi
  stop_service
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(python3 -c "print(f'{($t1 - $t0) / $hz / $n * 1e6:.1f}')")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out") $(awk '$1 == "Latency" {print $4}' <<<"$out")"
}

echo "GET /cities/:id, concurrency $conc, ${secs}s per measurement, $rounds rounds"
for r in $(seq "$rounds"); do
  read -r o oc _ < <(measure "$base")
  read -r w wc _ < <(measure "$watched")
  echo "round $r: off $o req/s ($oc us CPU/req), on $w req/s ($wc us CPU/req), on/off $(ratio "$w" "$o")"
done
echo "with metrics on, latency p50 / p99 / max without and with a scrape every 100 ms"
for r in $(seq "$rounds"); do
  read -r q _ q50 q99 qmax < <(measure "$watched")
  read -r s _ s50 s99 smax < <(measure "$watched" scrape)
  echo "round $r: quiet $q req/s, $q50 / $q99 / $qmax; scraped $s req/s, $s50 / $s99 / $smax"
done
python3 - "$work/scrapes.txt" <<'PY'
import statistics, sys
t = sorted(float(x) for x in open(sys.argv[1]))
print(f"scrapes under load: {len(t)}, each from sending to its last byte: median {statistics.median(t):.2f} ms, "
      f"p99 {t[int(len(t) * 0.99) - 1]:.2f} ms, max {t[-1]:.2f} ms (the page is put together off the workers)")
PY
