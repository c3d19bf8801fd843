-- Loaded by the other wrk scripts here: numbers wrk's threads 1, 2, ... as
-- the global id in each thread's own state, so that each thread can ask for
-- a sequence of its own.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
