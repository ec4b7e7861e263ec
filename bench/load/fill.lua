-- wrk script: fills one client tag with FILL_COUNT reports (default 691,300: a full default ring
-- and 100 more, so it has wrapped), one a second from about 2026-12-01T00:00:00Z (wrk builds one request that it never sends,
-- so the first stored report may be number 1), then stops. Run it
-- with one thread and one connection so that records arrive in order; wrk keeps running until
-- its duration ends, so the caller stops it once the ring holds the last report. Counters rise every
-- report; "lost" grows by 1 every 97th report and "send_error" by 1 every 65,536th, which gives a
-- change scan of send_error about ten matches in the whole ring.
local tag = os.getenv("FILL_TAG") or "bench-read"
local total = tonumber(os.getenv("FILL_COUNT") or "691300")
local base = os.time({year = 2026, month = 12, day = 1, hour = 0, min = 0, sec = 0, isdst = false})
local n = 0
local answered = 0

request = function()
  local k = n
  n = n + 1
  local lost = math.floor(k / 97)
  local body = string.format(
    '{"tag":"%s","timestamp":"%s","event":"stats","uptime_ms":%d,' ..
    '"sent":%d,"received":%d,"rtt_avg_ns":412345,"rtt_min_ns":301234,"rtt_max_ns":901234,' ..
    '"rtt_p50_ns":400123,"rtt_p90_ns":600123,"rtt_p95_ns":700123,"rtt_p99_ns":850123,' ..
    '"lost":%d,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":%d,"recv_error":0,' ..
    '"icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0}',
    tag, os.date("!%Y-%m-%dT%H:%M:%SZ", base + k), (k + 1) * 1000, k * 100, k * 100 - lost, lost, math.floor(k / 65536))
  return wrk.format("POST", "/api/v1/collect", {["Content-Type"] = "application/json"}, body)
end

response = function(status, headers, body)
  answered = answered + 1
  if status ~= 202 then
    io.stderr:write("fill: answer " .. status .. "\n")
    wrk.thread:stop()
  end
  if answered >= total then wrk.thread:stop() end
end
