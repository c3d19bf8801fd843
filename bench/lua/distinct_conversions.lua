-- wrk script: every request asks for a conversion of the 12-megapixel JPEG
-- at a width and quality no earlier request of its thread asked for (the
-- threads' qualities differ), so each is a miss.
--
--   wrk ... -s distinct_conversions.lua URL
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  n = 0
end
function request()
  n = n + 1
  local width = 100 + n % 3000
  local quality = 1 + (id * 37 + math.floor(n / 3000)) % 100
  return wrk.format("GET", "/large.jpg?width=" .. width .. "&quality=" .. quality)
end
