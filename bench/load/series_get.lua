-- wrk script: GET "/api/v1/series" painting 100 tags x 60 samples (59 points each) of three
-- fields. Successive requests move over ten windows of 100 tags of the 1,000 populated ones.
local windows = {}
for w = 0, 9 do
  local tags = {}
  for i = 0, 99 do tags[#tags + 1] = string.format("bench-series-%04d", w * 100 + i) end
  windows[w + 1] = "/api/v1/series?type=client&fields=sent,lost,rtt_p99_ns&samples=60&tag=" ..
    table.concat(tags, ",")
end

local n = 0
bad = 0
local threads = {}

request = function()
  n = n + 1
  return wrk.format("GET", windows[(n % 10) + 1])
end

response = function(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end

setup = function(thread) table.insert(threads, thread) end

done = function(summary, latency, requests)
  local total_bad = 0
  for _, t in ipairs(threads) do total_bad = total_bad + (t:get("bad") or 0) end
  io.write(string.format("requests=%d not_200=%d rps=%.0f p50_us=%d p90_us=%d p99_us=%d\n",
    summary.requests, total_bad, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99)))
end
