-- wrk script for the read load: GET of the URL given on the command line; prints one summary
-- line with the count of answers that were not 200.
bad = 0
local threads = {}

setup = function(thread) table.insert(threads, thread) end

response = function(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end

done = function(summary, latency, requests)
  local total_bad = 0
  for _, t in ipairs(threads) do total_bad = total_bad + (t:get("bad") or 0) end
  io.write(string.format("requests=%d not_200=%d rps=%.0f p50_us=%d p99_us=%d bytes=%d\n",
    summary.requests, total_bad, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), summary.bytes))
end
