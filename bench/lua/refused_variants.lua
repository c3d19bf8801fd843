-- wrk script: every request asks for a variant no earlier request of its
-- thread asked for, with no signature or with one that is well formed but
-- wrong, as a client guessing URLs would; a server with a key file must
-- refuse each before it looks for the image.
--
--   wrk ... -s refused_variants.lua URL -- PREFIX SIGNATURE
--
-- The request is PREFIX .. "width=W&quality=Q&background=B", then
-- "&s=" .. SIGNATURE unless SIGNATURE is "-". W runs through 1 to 4000, Q
-- moves on each time W has been through them all, and B names the thread
-- (and moves on after all 400,000 pairs), so no two requests of a run are
-- the same variant.
dofile(debug.getinfo(1, "S").source:match("^@(.-)[^/]*$") .. "thread_ids.lua")

local widths = 4000

function init(args)
  prefix, signature = args[1], args[2]
  suffix = signature == "-" and "" or "&s=" .. signature
  n = 0
end

function request()
  n = n + 1
  local width = 1 + n % widths
  local quality = 1 + math.floor(n / widths) % 100
  local background = string.format("%06x", id * 0x10000 + math.floor(n / (widths * 100)))
  return wrk.format("GET", prefix .. "width=" .. width .. "&quality=" .. quality ..
    "&background=" .. background .. suffix)
end
