-- wrk script: one ~400-byte client record per POST, spread over 25 tags, with
-- counters that rise per tag so every record is a plausible interval.
expected_status = 202
dofile(os.getenv("LOAD_DIR") .. "/report.lua")

local tags = {}
for i = 1, 25 do tags[i] = string.format("bench-client-%02d", i) end

local n = 0

request = function()
  n = n + 1
  local tag = tags[(n % 25) + 1]
  local k = math.floor(n / 25) + 1
  local body = string.format(
    '{"tag":"%s","timestamp":"2026-12-13T20:00:00.000000000Z","event":"stats","uptime_ms":%d,' ..
    '"sent":%d,"received":%d,"rtt_avg_ns":412345,"rtt_min_ns":301234,"rtt_max_ns":901234,' ..
    '"rtt_p50_ns":400123,"rtt_p90_ns":600123,"rtt_p95_ns":700123,"rtt_p99_ns":850123,' ..
    '"lost":%d,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,"recv_error":0,' ..
    '"icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0}',
    tag, k * 1000, k * 100, k * 100 - (k % 3), k % 3)
  return wrk.format("POST", "/api/v1/collect", {["Content-Type"] = "application/json"}, body)
end
