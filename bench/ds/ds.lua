-- The Lua side of the data-structure benchmarks: each case prints its best
-- time in seconds over the given number of runs (the benchmark asks for one
-- run a process and takes the median over processes).
local which, runs = arg[1], tonumber(arg[2] or "5")
local cases = {}
local m = {}
for i = 0, 999 do m[i] = i * 2 end
cases.findvalue = function()
  local s = 0
  for j = 1, 1000 do
    for i = 0, 999 do
      local v = m[i]
    end
  end
end
cases.list = function()
  local t = {}
  for i = 0, 99999 do table.insert(t, i) end
  for i = #t, 2, -1 do
    local j = math.random(i)
    t[i], t[j] = t[j], t[i]
  end
  table.sort(t)
end
local best = math.huge
for r = 1, runs do
  local t0 = os.clock()
  cases[which]()
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
