-- wrk script: every request asks for a JPEG thumbnail of the 12-megapixel
-- JPEG, 200 to 439 pixels wide, at a width and quality its thread has not
-- asked for before, so each is a conversion.
--
--   wrk ... -s distinct_thumbnails.lua URL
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
  local width = 200 + (id * 7919 + n) % 240
  local quality = 1 + (id * 37 + math.floor(n / 240)) % 100
  return wrk.format("GET", "/large.jpg?format=jpeg&width=" .. width .. "&quality=" .. quality)
end
