-- wrk script: every request asks for a conversion at a width and quality no
-- earlier request of its thread asked for, and the threads' qualities
-- differ, so each is a miss.
--
--   wrk ... -s distinct_conversions.lua URL -- PREFIX FIRST COUNT STRIDE
--
-- The request is PREFIX .. "width=W&quality=Q": W runs through the COUNT
-- widths from FIRST on, starting at id * STRIDE in thread id; Q moves on
-- each time W has been through them all.
dofile(debug.getinfo(1, "S").source:match("^@(.-)[^/]*$") .. "thread_ids.lua")

function init(args)
  prefix, first, count, stride = args[1], tonumber(args[2]), tonumber(args[3]), tonumber(args[4])
  n = 0
end

function request()
  n = n + 1
  local width = first + (id * stride + n) % count
  local quality = 1 + (id * 37 + math.floor(n / count)) % 100
  return wrk.format("GET", prefix .. "width=" .. width .. "&quality=" .. quality)
end
