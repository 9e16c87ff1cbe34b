#!/usr/bin/env bash
# The files a portal publishes, against the local object store (Swift's S3
# layer), each figure a ratio to a reference measured in the same run:
#   1. a cached image variant (320-pixel WebP) viewed against the plain view
#      of an object of the variant's size (wrk, the service pinned apart);
#   2. making that variant of a 12 MP JPEG (a fresh one each time, through
#      the viewer) against vipsthumbnail making the same on this machine;
#   3. a 1 GiB upload through the uploader (curl, a multipart form) against
#      `aws s3 cp` of the same file to the same store;
#   4. the service's peak resident growth over that upload, and over eight
#      variants made at once.
#   bench/files.sh [seconds] [clients] [upload MiB]      (8 16 1024)
source "$(dirname "$0")/common.sh"
secs=${1:-8}
conc=${2:-16}
upload_mib=${3:-1024}
command -v vipsthumbnail >/dev/null && command -v aws >/dev/null ||
  { echo "files.sh needs vipsthumbnail and aws (bash scripts/setup installs them)" >&2; exit 1; }

s3_port=$(free_port)
eval "$("$root/scripts/s3-start" "$work/s3" "$s3_port")"
trap '"$root/scripts/s3-stop" "$work/s3" >/dev/null 2>&1 || true; cleanup' EXIT
bucket=bench-files
ncpu=$(nproc)
svc_cpus=0-$(( ncpu > 8 ? 3 : ncpu / 2 - 1 ))
load_cpus=$(( ncpu > 8 ? 4 : ncpu / 2 ))-$(( ncpu > 8 ? 5 : ncpu - 1 ))

build_bench
start_pg
# Info entries: the variants' making times are read from the log.
export PORTAL_LOGGER_LEVEL=info
start_service "$(bench_config "$(printf '%s\n' '[objectstorage]' "max-upload-size = $(( (upload_mib + 16) << 20 ))" \
  '[objectstorage.miniostorage]' "endpoint = \"$PORTAL_TEST_S3_ENDPOINT\"" "access-key-id = \"$PORTAL_TEST_S3_ACCESS_KEY\"" \
  "secret-access-key = \"$PORTAL_TEST_S3_SECRET_KEY\"" "bucket-name = \"$bucket\"" "location = \"$PORTAL_TEST_S3_REGION\"" \
  '[images]' 'enable = true' 'max-input-pixels = 50000000' '[caching]' 'viewer-cache-control = "public, max-age=3600"')")"
svc_pid=${pids[-1]}  # the subshell execs the server: its pid is the server's
taskset -apc "$svc_cpus" "$svc_pid" >/dev/null
base="http://127.0.0.1:$SVC_PORT"
rss() { awk '/VmRSS/ {print $2}' "/proc/$svc_pid/status"; }
# The most resident memory (KiB) while the command runs, sampled every 10 ms.
rss_during() {
  local samples=$work/rss.samples
  : >"$samples"
  (while :; do rss >>"$samples"; sleep 0.01; done) & local sampler=$!
  "$@"
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  sort -n "$samples" | tail -1
}

# A 12 MP photo-like JPEG: noise over a gradient, so that it compresses as a photo does.
vips gaussnoise "$work/noise.v" 4000 3000 --mean 128 --sigma 30
vips cast "$work/noise.v" "$work/noise8.v" uchar
vips bandjoin "$work/noise8.v $work/noise8.v $work/noise8.v" "$work/rgb.v"
vips jpegsave "$work/rgb.v" "$work/photo.jpg" --Q 90
echo "photo: 4000×3000 JPEG, $(stat -c %s "$work/photo.jpg") bytes"
curl -sf -F "files=@$work/photo.jpg;filename=photo.jpg" "$base/article-files/uploader" >/dev/null

# 1. A cached variant against a plain object of its size.
curl -sf -o "$work/variant.webp" "$base/article-files/viewer/photo.jpg?w=320&format=webp"
head -c "$(stat -c %s "$work/variant.webp")" /dev/urandom >"$work/plain.bin"
curl -sf -F "files=@$work/plain.bin;filename=plain.bin" "$base/article-files/uploader" >/dev/null
echo "variant: $(stat -c %s "$work/variant.webp") bytes; the plain object the same"
echo "${conc} clients, ${secs}s each"
for round in 1 2 3; do
  v=$(taskset -c "$load_cpus" wrk -t2 -c"$conc" -d"${secs}s" "$base/article-files/viewer/photo.jpg?w=320&format=webp" | awk '/Requests\/sec/ {print $2}')
  p=$(taskset -c "$load_cpus" wrk -t2 -c"$conc" -d"${secs}s" "$base/article-files/viewer/plain.bin" | awk '/Requests\/sec/ {print $2}')
  echo "round $round: cached variant $v req/s, plain view $p req/s, ratio $(ratio "$v" "$p")"
done

# 2. Making the variant: each view of a copy never viewed before makes it anew.
n=10
for i in $(seq 1 $n); do curl -sf -F "files=@$work/photo.jpg;filename=photo$i.jpg" "$base/article-files/uploader" >/dev/null; done
made=0
for i in $(seq 1 $n); do
  t=$(curl -sf -o /dev/null -w '%{time_total}' "$base/article-files/viewer/photo$i.jpg?w=320&format=webp")
  made=$(python3 -c "print($made + $t)")
done
# The making alone, as the service logs it (its thread's time, the queue and the store not included).
making=$(grep -o '"made_us":[0-9]*' "$work/svc.err" | tail -n $n | cut -d: -f2 | python3 -c "import sys; v=[float(x) for x in sys.stdin]; print(sum(v) / len(v) / 1000)")
# vipsthumbnail on one thread and at the priority of the variants' threads, as
# the service makes them; the $n images in one run, so that its start is spread over them.
for i in $(seq 1 $n); do ln -sf "$work/photo.jpg" "$work/copy$i.jpg"; done
t0=$(date +%s.%N)
VIPS_CONCURRENCY=1 taskset -c "$svc_cpus" nice -n 10 vipsthumbnail $(for i in $(seq 1 $n); do echo "$work/copy$i.jpg"; done) \
  --size 320x -o "$work/thumb-%s.webp[Q=75,strip]"
t1=$(date +%s.%N)
ref=$(python3 -c "print(($t1 - $t0) / $n * 1000)")
echo "making a 320-pixel WebP of the 12 MP JPEG: the service $(python3 -c "print(f'{$making:.1f}')") ms," \
     "vipsthumbnail $(python3 -c "print(f'{$ref:.1f}')") ms (its start spread over $n images), ratio $(python3 -c "print(f'{$making / $ref:.2f}')");" \
     "the whole view that makes it $(python3 -c "print(f'{$made / $n * 1000:.1f}')") ms (the image read from the store and the variant written to it)"

# 4b. Eight variants made at once: the peak resident growth.
for i in $(seq 11 18); do curl -sf -F "files=@$work/photo.jpg;filename=photo$i.jpg" "$base/article-files/uploader" >/dev/null; done
eight_at_once() {
  local viewers=()
  for i in $(seq 11 18); do curl -s -o /dev/null "$base/article-files/viewer/photo$i.jpg?w=320&format=webp" & viewers+=($!); done
  wait "${viewers[@]}"
}
before=$(rss)
after=$(rss_during eight_at_once)
echo "eight variants made at once: resident ${before} KiB before, at most ${after} KiB meanwhile (+$(( (after - before) / 1024 )) MiB)"

# 3. The upload against aws s3 cp, and 4a. its peak resident growth.
head -c $(( upload_mib << 20 )) /dev/urandom >"$work/big.bin"
upload_big() { curl -sf -F "files=@$work/big.bin;filename=big.bin" "$base/article-files/uploader" >/dev/null; }
before=$(rss)
t0=$(date +%s.%N)
after=$(rss_during upload_big)
t1=$(date +%s.%N)
ours=$(python3 -c "print($upload_mib / ($t1 - $t0))")
export AWS_ACCESS_KEY_ID=$PORTAL_TEST_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$PORTAL_TEST_S3_SECRET_KEY AWS_DEFAULT_REGION=${PORTAL_TEST_S3_REGION:-us-east-1}
t0=$(date +%s.%N)
aws --endpoint-url "http://$PORTAL_TEST_S3_ENDPOINT" s3 cp --only-show-errors "$work/big.bin" "s3://$bucket/big-aws.bin"
t1=$(date +%s.%N)
theirs=$(python3 -c "print($upload_mib / ($t1 - $t0))")
echo "upload of $upload_mib MiB: the uploader $(python3 -c "print(f'{$ours:.0f}')") MiB/s, aws s3 cp $(python3 -c "print(f'{$theirs:.0f}')") MiB/s," \
     "ratio $(python3 -c "print(f'{$ours / $theirs:.2f}')"); resident ${before} KiB before, at most ${after} KiB meanwhile (+$(( (after - before) / 1024 )) MiB)"
got=$(curl -sf "$base/article-files/viewer/big.bin" | sha256sum | cut -c1-64)
want=$(sha256sum "$work/big.bin" | cut -c1-64)
[ "$got" = "$want" ] && echo "the stored object's SHA-256 is the file's" || { echo "the stored object differs: $got vs $want" >&2; exit 1; }
