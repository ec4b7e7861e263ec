#!/usr/bin/env bash
# Ingest load benchmark: the same wrk load (keep-alive, 2 threads, 64 connections, 10 s, one ~400-byte
# client record per POST spread over 25 tags) against corvantis with default settings and against
# nginx answering every POST with 202 and a small JSON body, each pinned to the same CPUs.
#
#   bench/ingest_load.sh [CPUS]      CPUS: a taskset list, default "0" (one CPU); try "0-3".
#
# Builds Release into build/, installs wrk and nginx from Debian when missing, prints requests per
# second and latency percentiles of both servers and the ratio corvantis / nginx.
set -euo pipefail

cpus="${1:-0}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'kill ${corvantis_pid:-} ${nginx_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT

need() { command -v "$1" >/dev/null 2>&1 || { sudo apt-get install -y "$2" >/dev/null; }; }
need wrk wrk
need nginx nginx

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j4 --target corvantis >/dev/null

worker_count=$(taskset -c "$cpus" nproc)

# One client record per request, the tag chosen from 25 by the request number.
cat >"$work/post.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  local tag = string.format("probe-%02d", n % 25)
  local body = string.format(
    '{"tag":"%s","timestamp":"2024-05-01T12:00:00.000000000Z","event":"stats","uptime_ms":%d,' ..
    '"sent":%d,"received":%d,"rtt_avg_ns":2100000,"rtt_min_ns":900000,"rtt_max_ns":4800000,' ..
    '"rtt_p50_ns":2000000,"rtt_p90_ns":3100000,"rtt_p95_ns":3600000,"rtt_p99_ns":4500000,"lost":%d,' ..
    '"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,"recv_error":0,' ..
    '"icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0}',
    tag, n * 1000, n * 10, n * 10 - (n % 3), n % 3)
  return wrk.format("POST", "/api/v1/collect", {["Content-Type"] = "application/json"}, body)
end
done = function(summary, latency, requests)
  io.write(string.format("requests/s %.0f\n", summary.requests / (summary.duration / 1e6)))
  for _, p in ipairs({50, 90, 99, 99.9}) do
    io.write(string.format("p%s %.0f us\n", p, latency:percentile(p)))
  end
  local bad = summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.timeout
  io.write(string.format("errors %d\n", bad))
end
LUA

run_load() {  # $1: port
  taskset -c "$(( $(nproc) - 1 ))" wrk -t2 -c64 -d10s --latency -s "$work/post.lua" "http://127.0.0.1:$1/" \
    | awk '/^requests\/s|^p[0-9]|^errors|Non-2xx/'
}

echo "== corvantis on CPUs $cpus"
(cd "$work" && exec taskset -c "$cpus" "$root/build/corvantis" >"$work/corvantis.log") &
corvantis_pid=$!
sleep 1
corvantis_out=$(run_load 3000)
echo "$corvantis_out"
kill "$corvantis_pid"; wait "$corvantis_pid" 2>/dev/null || true

echo "== nginx, $worker_count worker(s), on CPUs $cpus"
cat >"$work/nginx.conf" <<CONF
worker_processes $worker_count;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work;
  server {
    listen 127.0.0.1:3080;
    location /api/v1/collect {
      client_max_body_size 1k;
      default_type application/json;
      return 202 '{"sequence":0,"status":"ok"}';
    }
  }
}
CONF
taskset -c "$cpus" nginx -c "$work/nginx.conf" &
nginx_pid=$!
sleep 1
nginx_out=$(run_load 3080)
echo "$nginx_out"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true

c=$(echo "$corvantis_out" | awk '/^requests/ {print $2}')
g=$(echo "$nginx_out" | awk '/^requests/ {print $2}')
awk -v c="$c" -v g="$g" 'BEGIN { printf "ratio corvantis/nginx %.2f\n", c / g }'
