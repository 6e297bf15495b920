-- Mixed traffic for the soak run: small and 64 KiB GETs, 4 KiB POSTs, missing paths, query
-- strings, and now and then a caller's own X-Request-ID. A short delay keeps the rate moderate.
local n = 0
local body = string.rep("0123456789abcdef", 256)
request = function()
  n = n + 1
  local k = n % 10
  if k < 5 then
    return wrk.format("GET", "/small?n=" .. n)
  elseif k < 7 then
    return wrk.format("GET", "/big")
  elseif k < 9 then
    return wrk.format("POST", "/post", {["Content-Type"] = "application/octet-stream"}, body)
  end
  return wrk.format("GET", "/missing", {["X-Request-ID"] = "soak-" .. n})
end
delay = function() return 5 end

-- Statuses by kind: what the paths above should get (200, and 404 for /missing) and what they
-- must not (401: the upstream saw no valid token; anything else: the relay failed).
ok, missing, unauthorized, other = 0, 0, 0, 0
response = function(status, headers, body)
  if status == 200 then ok = ok + 1
  elseif status == 404 then missing = missing + 1
  elseif status == 401 then unauthorized = unauthorized + 1
  else other = other + 1; io.write("unexpected status " .. status .. " " .. (headers["X-Request-ID"] or "") .. "\n") end
end

local threads = {}
setup = function(thread) table.insert(threads, thread) end
done = function(summary, latency, requests)
  local e = summary.errors
  local t = {ok = 0, missing = 0, unauthorized = 0, other = 0}
  for _, th in ipairs(threads) do
    for k, _ in pairs(t) do t[k] = t[k] + th:get(k) end
  end
  io.write(string.format("RESULT requests=%d ok=%d missing=%d unauthorized=%d other=%d connect_err=%d read_err=%d write_err=%d timeout_err=%d p99_us=%d\n",
    summary.requests, t.ok, t.missing, t.unauthorized, t.other, e.connect, e.read, e.write, e.timeout,
    latency:percentile(99)))
end
