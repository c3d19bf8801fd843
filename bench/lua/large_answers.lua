-- wrk script: every request asks for a PNG of the 4K photograph at a width
-- and background no earlier request of the run asked for, so each is a miss
-- whose answer is several megabytes.
--
--   wrk ... -s large_answers.lua URL -- THREADS
--
-- THREADS is wrk's -t: each thread takes its own stretch of the widths 2400
-- to 3840, and once through it, the next background.
dofile(debug.getinfo(1, "S").source:match("^@(.-)[^/]*$") .. "thread_ids.lua")

function init(args)
  n = 0
  stretch = math.max(1, math.floor(1441 / (tonumber(args[1]) or 1)))
end

function request()
  local width = 2400 + (id - 1) * stretch + n % stretch
  local background = string.format("%06x", math.floor(n / stretch) % 0x1000000)
  n = n + 1
  return wrk.format("GET", "/photo-4k.jpg?format=png&width=" .. width .. "&background=" .. background)
end
