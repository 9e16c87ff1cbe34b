#!/usr/bin/env bash
# Bearer tokens on the read-by-id path: GET /articles/:id with authentication
# off (without and with the token's header sent, which the ratios compare
# against), on with one token on every request (verified once, then
# remembered), and on with every request's token verified (two tokens taking
# turns, a memory of one), against pgbench running the same statement, in
# one run.
# The provider is python's http.server serving the discovery document and a
# key set made with openssl here.
#   bench/auth.sh [seconds] [concurrency] [rounds]      (10 64 2)
source "$(dirname "$0")/common.sh"
secs=${1:-10}
conc=${2:-64}
rounds=${3:-2}
rows=10000

build_bench
start_pg

# The provider: a key, its key set, the discovery document, two tokens.
IDP_PORT=$(free_port)
issuer="http://127.0.0.1:$IDP_PORT/realms/bench"
mkdir -p "$work/idp/realms/bench/.well-known"
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
python3 - "$work" "$issuer" <<'PY'
import base64, json, subprocess, sys, time
work, issuer = sys.argv[1], sys.argv[2]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
modulus = subprocess.run(["openssl", "rsa", "-in", f"{work}/key.pem", "-noout", "-modulus"],
                         capture_output=True, text=True, check=True).stdout.strip().split("=")[1]
jwk = {"kty": "RSA", "kid": "bench", "use": "sig", "alg": "RS256",
       "n": b64(bytes.fromhex(modulus)), "e": b64((65537).to_bytes(3, "big"))}
open(f"{work}/idp/realms/bench/certs", "w").write(json.dumps({"keys": [jwk]}))
open(f"{work}/idp/realms/bench/.well-known/openid-configuration", "w").write(
    json.dumps({"issuer": issuer, "jwks_uri": issuer + "/certs"}))
for n in (1, 2):
    head = b64(json.dumps({"alg": "RS256", "kid": "bench", "typ": "JWT"}).encode())
    body = b64(json.dumps({"iss": issuer, "aud": "portal", "sub": f"bench-{n}", "preferred_username": "bench",
                           "exp": int(time.time()) + 3600}).encode())
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", f"{work}/key.pem"], input=f"{head}.{body}".encode(),
                         capture_output=True, check=True).stdout
    open(f"{work}/token{n}", "w").write(f"{head}.{body}.{b64(sig)}")
PY
(cd "$work/idp" && exec python3 -m http.server "$IDP_PORT" --bind 127.0.0.1 >"$work/idp.out" 2>&1) &
pids+=($!)

base=$(bench_config)
# The provider is plain http on loopback: allow-http.
auth() { printf '%s\n[auth]\nenable = true\nissuer = "%s"\nallow-http = true\naudience = "portal"\nprotect = "all"\ncache-entries = %s' \
           "$base" "$issuer" "$1"; }

start_service "$base" -migrate
fill_articles "$rows"
stop_service

t1=$(cat "$work/token1") t2=$(cat "$work/token2")
cat > "$work/plain.lua" <<LUA
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows)) end
LUA
cat > "$work/one.lua" <<LUA
local h = {["Authorization"] = "Bearer $t1"}
request = function() return wrk.format("GET", "/articles/" .. math.random(1, $rows), h) end
LUA
cat > "$work/two.lua" <<LUA
local hs = {{["Authorization"] = "Bearer $t1"}, {["Authorization"] = "Bearer $t2"}}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/articles/" .. math.random(1, $rows), hs[n % 2 + 1])
end
LUA
cat > "$work/by_id.sql" <<SQL
\set id random(1, $rows)
SELECT * FROM articles WHERE id = :id ORDER BY id LIMIT 1;
SQL

# measure CONFIG SCRIPT -> "req/s cpu-us-per-request"
measure() {
  start_service "$1"
  local pid=${pids[-1]} out t0 t1 n status
  for _ in $(seq 50); do  # the key set is fetched in the background
    status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $(cat "$work/token1")" \
             "http://127.0.0.1:$SVC_PORT/articles/1")
    [ "$status" = 200 ] && break
    sleep 0.1
  done
  [ "$status" = 200 ] || { echo "GET with a token answered $status" >&2; exit 1; }
  t0=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c"$conc" -d"${secs}s" -s "$2" "http://127.0.0.1:$SVC_PORT")
  t1=$(cpu_ticks "$pid")
  stop_service
  grep -q "Non-2xx" <<<"$out" && { echo "answers other than 2xx:" >&2; echo "$out" >&2; exit 1; }
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(python3 -c "print(f'{($t1 - $t0) / $hz / $n * 1e6:.1f}')")"
}

echo "GET /articles/:id, concurrency $conc, ${secs}s per measurement, $rounds rounds"
for r in $(seq "$rounds"); do
  read -r off offc < <(measure "$base" "$work/plain.lua")
  read -r offt offtc < <(measure "$base" "$work/one.lua")
  read -r one onec < <(measure "$(auth 4096)" "$work/one.lua")
  read -r every everyc < <(measure "$(auth 1)" "$work/two.lua")
  p=$(pgbench -n -M prepared -c "$conc" -j 2 -T "$secs" -f "$work/by_id.sql" -h 127.0.0.1 -p "$PG_PORT" -U postgres bench \
      2>/dev/null | awk '/^tps = / {print $3}')
  echo "round $r: off $off req/s ($offc us CPU/req), off with the token sent $offt ($offtc us);" \
       "on, one token $one ($onec us), on/off $(ratio "$one" "$offt"); on, every token verified $every ($everyc us)," \
       "on/off $(ratio "$every" "$offt"); pgbench $p tps, off/pgbench $(ratio "$off" "$p")"
done
