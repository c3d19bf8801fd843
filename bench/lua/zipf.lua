-- wrk script: each request asks for one path of a list, chosen with Zipf-like
-- popularity (the path of rank r with weight 1 / r^s), so that a few paths
-- are asked for often and a long tail rarely.
--
--   wrk ... -s zipf.lua URL -- PATHS_FILE EXPONENT SEED
--
-- Each wrk thread draws from its own seeded generator, so a run's sequence
-- depends only on the seed and the thread count.
local paths = {}
local cdf = {}
dofile(debug.getinfo(1, "S").source:match("^@(.-)[^/]*$") .. "thread_ids.lua")

function init(args)
  local file, exponent, seed = args[1], tonumber(args[2]), tonumber(args[3])
  for line in io.lines(file) do
    paths[#paths + 1] = line
  end
  local total = 0
  for rank = 1, #paths do
    total = total + 1 / rank ^ exponent
    cdf[rank] = total
  end
  for rank = 1, #paths do
    cdf[rank] = cdf[rank] / total
  end
  math.randomseed(seed * 1000 + id)
end

function request()
  local u = math.random()
  local low, high = 1, #cdf
  while low < high do
    local middle = math.floor((low + high) / 2)
    if cdf[middle] < u then
      low = middle + 1
    else
      high = middle
    end
  end
  return wrk.format("GET", paths[low])
end
