-- Prints wrk's totals as one JSON line after its own report, so that the
-- runner reads numbers rather than wrk's rounded text.
--
-- Paths given after `--` replace the url's path: each thread asks for one of
-- them, in turn over the threads. The request stays the same for the whole
-- thread, so wrk still builds it once rather than calling Lua per request.
local threads = 0

function setup(thread)
  thread:set("number", threads)
  threads = threads + 1
end

function init(args)
  if #args > 0 then
    wrk.path = args[number % #args + 1]
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"status_errors":%d,"socket_errors":%d}\n',
    summary.requests, summary.duration, e.status, e.connect + e.read + e.write + e.timeout))
end
