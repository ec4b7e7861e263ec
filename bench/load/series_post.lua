-- wrk script: POST "/api/v1/series" following all 1,000 populated tags with legacy cursors five
-- records behind their newest, so every walk returns five points of three fields.
local behind = tonumber(os.getenv("SERIES_FOLLOW_FROM") or "114")
local cursors = {}
for i = 0, 999 do cursors[#cursors + 1] = string.format('"bench-series-%04d:%d"', i, behind) end
local body = '{"type":"client","fields":["sent","lost","rtt_p99_ns"],"limit":60,"after":[' ..
  table.concat(cursors, ",") .. ']}'

bad = 0
local threads = {}

request = function()
  return wrk.format("POST", "/api/v1/series", {["Content-Type"] = "application/json"}, body)
end

response = function(status, headers, resp_body)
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
