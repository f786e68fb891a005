-- The Lua side of the array benchmarks: each case prints its best time in
-- seconds over the given number of runs.
local which, runs = arg[1], tonumber(arg[2] or "5")

local function src()
  local t, x = {}, 12345
  for i = 1, 100000 do
    x = (x * 1103515245 + 12345) % 2147483648
    t[i] = x / 2147483648.0
  end
  return t
end

local cases = {}
cases.push = function()
  local t = {}
  for i = 0, 999999 do t[#t + 1] = i end
end
local base = src()
local function copy()
  local b = {}
  for i = 1, #base do b[i] = base[i] end
  return b
end
cases.sort = function() local b = copy(); table.sort(b) end
cases.sortfn = function() local b = copy(); table.sort(b, function(a, c) return a < c end) end
cases.mapfilter = function()
  local twice = function(v, i) return v * 2 end
  local even = function(v, i) return v % 2 == 0 end
  local m = {}
  for i = 1, #base do m[i] = twice(base[i], i - 1) end
  local f, n = {}, 0
  for i = 1, #base do if even(base[i], i - 1) then n = n + 1; f[n] = base[i] end end
end
cases.structvars = function()
  local s = {f = 0}
  for i = 1, 200000 do s.f = s.f + 1 end
end
cases.structglobal = function()
  gs = {f = 0}
  for i = 1, 200000 do gs.f = gs.f + 1 end
end

local best = math.huge
for r = 1, runs do
  local t0 = os.clock()
  cases[which]()
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
