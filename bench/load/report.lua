-- Shared ending of the load scripts: counts answers whose status is not `expected_status` (set by
-- the script before it loads this file) and prints one summary line that the driver parses.
bad = 0
local threads = {}

response = function(status, headers, body)
  if status ~= expected_status then bad = bad + 1 end
end

setup = function(thread) table.insert(threads, thread) end

done = function(summary, latency, requests)
  local total_bad = 0
  for _, t in ipairs(threads) do total_bad = total_bad + (t:get("bad") or 0) end
  io.write(string.format("requests=%d not_%d=%d rps=%.0f p50_us=%d p90_us=%d p99_us=%d\n",
    summary.requests, expected_status, total_bad, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99)))
end
