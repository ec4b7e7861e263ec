#!/usr/bin/env bash
# Read load benchmark: one client tag filled to a full default ring (691,200 records of 691,300
# posted, so the open block holds the newest 100), then wrk against the single-tag read routes with
# the server pinned to one CPU. Prints, per route, requests per second and the server's CPU time
# per request (user + system, from /proc, over the wrk run). Routes: latest 60; range of the newest
# hour, limit 1,000 (the oldest 1,000 of its 3,600 records); changes of send_error over the whole
# ring, limit 1,000 (ten matches); status; and /health first as the fixed cost of a request. Run as
# root from anywhere; it builds Release first and installs wrk if missing.
#
# Environment: SERVER_CPU (default 0), WRK_CPUS (default 1-3), DURATION (default 10s),
# CONNECTIONS (default 16), FILL_COUNT (default 691300), BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
server_cpu=${SERVER_CPU:-0}
wrk_cpus=${WRK_CPUS:-1-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-16}
fill_count=${FILL_COUNT:-691300}
build=${BUILD_DIR:-$root/build}
port=3000
tag=bench-read

. "$root/bench/load/common.sh"
export LOAD_DIR="$root/bench/load"
ensure_packages wrk=wrk curl=curl

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target corvantis >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

cpu_ticks() {  # user + system clock ticks of process $1
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

ProgramData="$work" CORVANTIS_LOG=warn taskset -c "$server_cpu" "$build/corvantis" >"$work/corvantis.log" 2>&1 &
pid=$!
wait_port $port

# wrk has no request count: fill with one connection (records arrive in order) until the ring's
# newest sequence shows that every report is in, then stop wrk.
start=$(date +%s)
FILL_TAG=$tag FILL_COUNT=$fill_count taskset -c "$wrk_cpus" wrk -t1 -c1 -d3600s -s "$root/bench/load/fill.lua" \
  "http://127.0.0.1:$port" >/dev/null &
wrk_pid=$!
until curl -s "http://127.0.0.1:$port/api/v1/status?tag=$tag&type=client" |
  grep -q "\"max_sequence\":$((fill_count - 1)),"; do
  sleep 1
done
kill $wrk_pid
wait $wrk_pid 2>/dev/null || true
echo "fill of $fill_count reports took $(( $(date +%s) - start )) s"
status=$(curl -s "http://127.0.0.1:$port/api/v1/status?tag=$tag&type=client")
echo "ring: $(grep -o '"metadata":{[^}]*}' <<<"$status")"

# The newest hour of the ring: the newest timestamp and 3,600 s before it.
newest=$(grep -o '"newest_timestamp":"[^"]*"' <<<"$status" | cut -d'"' -f4)
newest_s=$(date -u -d "${newest%%.*}Z" +%s)
hour_from=$(date -u -d "@$((newest_s - 3600))" +%Y-%m-%dT%H:%M:%SZ)
hour_to=$(date -u -d "@$newest_s" +%Y-%m-%dT%H:%M:%SZ)

ticks_per_s=$(getconf CLK_TCK)
run() {  # $1 name, $2 path and query
  local before after line requests size
  size=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$2")
  before=$(cpu_ticks $pid)
  line=$(taskset -c "$wrk_cpus" wrk -t2 -c"$connections" -d"$duration" --latency -s "$root/bench/load/read.lua" \
    "http://127.0.0.1:$port$2" | grep '^requests=')
  after=$(cpu_ticks $pid)
  requests=$(sed -E 's/^requests=([0-9]+).*/\1/' <<<"$line")
  awk -v n="$1" -v l="$line" -v t=$((after - before)) -v hz="$ticks_per_s" -v r="$requests" -v b="$size" \
    'BEGIN { printf "%-8s %s body_bytes=%d server_cpu_us_per_request=%.1f\n", n, l, b, (r > 0 ? t / hz * 1e6 / r : 0) }'
}

# The liveness route first: the fixed cost of one request on this machine at this moment, for
# judging the others on a shared machine whose speed varies from minute to minute.
run health "/health"
run latest "/api/v1/latest?tag=$tag&type=client&limit=60"
run range "/api/v1/range?tag=$tag&type=client&from=$hour_from&to=$hour_to&limit=1000"
run changes "/api/v1/changes?tag=$tag&type=client&field=send_error&limit=1000"
run status "/api/v1/status?tag=$tag&type=client"

kill -INT $pid
wait $pid || true
