#!/usr/bin/env bash
# Series load benchmark: a store of 1,000 client tags with 120 records each, then wrk against
# GET "/api/v1/series" painting 100 tags x 60 samples and against POST "/api/v1/series"
# following all 1,000 tags (five new points each). The server is pinned with taskset to 1 and to
# 4 CPUs (wrk runs on the others); prints requests per second, latency percentiles and the
# server's CPU time per request (user + system, from /proc). Run as root from anywhere; it builds
# the Release program first and installs wrk if missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cpus_list=${CPUS:-"1 4"}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-8}
port=${PORT:-3000}
build=${BUILD_DIR:-$root/build}

. "$root/bench/load/common.sh"
export LOAD_DIR="$root/bench/load"
ensure_packages wrk=wrk

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target corvantis >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
ncpu=$(nproc)
tick=$(getconf CLK_TCK)
cat >"$work/config.json" <<CONF
{"network":{"port":$port},"storage":{"client":{"count":1000}},
 "endpoints":{"series_max_calls":$((connections * 2))}}
CONF

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_case() {  # $1 name, $2 SERIES_CASE, $3 server pid, $4 wrk cpus
  local before after line requests
  before=$(cpu_ticks "$3")
  line=$(SERIES_CASE=$2 taskset -c "$4" wrk -t2 -c"$connections" -d"$duration" --latency -s "$root/bench/load/series.lua" \
    "http://127.0.0.1:$port" | grep '^requests=')
  after=$(cpu_ticks "$3")
  requests=$(sed -E 's/^requests=([0-9]+).*/\1/' <<<"$line")
  awk -v n="$1" -v l="$line" -v t=$((after - before)) -v hz="$tick" -v r="$requests" \
    'BEGIN { printf "%s %s cpu_us_per_request=%.0f\n", n, l, (r > 0 ? t / hz * 1e6 / r : 0) }'
}

for cpus in $cpus_list; do
  server_cpus="0-$((cpus - 1))"
  if [ "$ncpu" -gt "$cpus" ]; then wrk_cpus="$cpus-$((ncpu - 1))"; else wrk_cpus="0-$((ncpu - 1))"; fi
  ProgramData="$work" CORVANTIS_LOG=warn taskset -c "$server_cpus" \
    "$build/corvantis" --config "$work/config.json" >"$work/corvantis.log" 2>&1 &
  pid=$!
  wait_port $port
  python3 "$root/bench/load/series_populate.py" "$port" 1000 120
  echo "cpus=$cpus"
  run_case "  paint GET 100 tags x 60 samples:" paint "$pid" "$wrk_cpus"
  run_case "  follow POST 1,000 tags:        " follow "$pid" "$wrk_cpus"
  kill -INT $pid; wait $pid || true
done
