-- wrk script for the series routes; SERIES_CASE picks the request:
--   paint:  GET "/api/v1/series" painting 100 tags x 60 samples (59 points each) of three fields,
--           successive requests moving over ten windows of 100 of the 1,000 populated tags;
--   follow: POST "/api/v1/series" following all 1,000 tags with legacy cursors five records
--           behind their newest (SERIES_FOLLOW_FROM, default 114), so every walk returns five points.
expected_status = 200
dofile(os.getenv("LOAD_DIR") .. "/report.lua")

local case = os.getenv("SERIES_CASE") or "paint"
local fields = "sent,lost,rtt_p99_ns"

local windows = {}
for w = 0, 9 do
  local tags = {}
  for i = 0, 99 do tags[#tags + 1] = string.format("bench-series-%04d", w * 100 + i) end
  windows[w + 1] = "/api/v1/series?type=client&fields=" .. fields .. "&samples=60&tag=" .. table.concat(tags, ",")
end

local behind = tonumber(os.getenv("SERIES_FOLLOW_FROM") or "114")
local cursors = {}
for i = 0, 999 do cursors[#cursors + 1] = string.format('"bench-series-%04d:%d"', i, behind) end
local body = '{"type":"client","fields":"' .. fields .. '","limit":60,"after":[' .. table.concat(cursors, ",") .. ']}'

local n = 0
request = function()
  n = n + 1
  if case == "follow" then
    return wrk.format("POST", "/api/v1/series", {["Content-Type"] = "application/json"}, body)
  end
  return wrk.format("GET", windows[(n % 10) + 1])
end
