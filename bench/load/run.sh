#!/usr/bin/env bash
# Ingest load benchmark: the same wrk load against corvantis and against nginx
# answering each POST with 202 and a small JSON body, with both pinned to the
# same number of CPUs. Prints requests per second and latency percentiles of
# both and their ratio. Run as root from anywhere; it builds Release first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cpus_list=${CPUS:-"1 4"}
duration=${DURATION:-10s}
port_c=3000
port_n=3900
build=${BUILD_DIR:-$root/build}

. "$root/bench/load/common.sh"
export LOAD_DIR="$root/bench/load"
ensure_packages wrk=wrk nginx=nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target corvantis >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
ncpu=$(nproc)

run_wrk() {  # $1 port, $2 cpu list for wrk
  taskset -c "$2" wrk -t2 -c64 -d"$duration" --latency -s "$root/bench/load/collect.lua" \
    "http://127.0.0.1:$1" | grep '^requests='
}

for cpus in $cpus_list; do
  server_cpus="0-$((cpus - 1))"
  if [ "$ncpu" -gt "$cpus" ]; then wrk_cpus="$cpus-$((ncpu - 1))"; else wrk_cpus="0-$((ncpu - 1))"; fi

  ProgramData="$work" CORVANTIS_LOG=warn taskset -c "$server_cpus" \
    "$build/corvantis" >"$work/corvantis.log" 2>&1 &
  cpid=$!
  wait_port $port_c
  c_line=$(run_wrk $port_c "$wrk_cpus")
  kill -INT $cpid; wait $cpid || true

  cat >"$work/nginx.conf" <<CONF
worker_processes $cpus;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port_n;
    location / {
      default_type application/json;
      return 202 '{"sequence":0,"status":"ok"}';
    }
  }
}
CONF
  taskset -c "$server_cpus" "$NGINX" -c "$work/nginx.conf" -p "$work" &
  npid=$!
  wait_port $port_n
  n_line=$(run_wrk $port_n "$wrk_cpus")
  kill -QUIT $npid; wait $npid || true

  c_rps=$(sed -E 's/.* rps=([0-9]+).*/\1/' <<<"$c_line")
  n_rps=$(sed -E 's/.* rps=([0-9]+).*/\1/' <<<"$n_line")
  echo "cpus=$cpus corvantis: $c_line"
  echo "cpus=$cpus nginx:     $n_line"
  awk -v c="$c_rps" -v n="$n_rps" -v k="$cpus" 'BEGIN { printf "cpus=%s ratio corvantis/nginx = %.2f\n", k, c / n }'
done
