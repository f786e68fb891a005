-- The Lua side of the string benchmark: the same texts and operations as
-- StringsBench.cpp, each timed over enough repetitions; prints
-- "<name> <seconds per operation>" lines.
local function text(mixed)
  local unit = mixed and "lorem \u{e9}t ipsum \u{20ac} dolor s\u{fc}t amet, " or "lorem ipsum dolor sit amet, "
  local parts, n = {}, 0
  while n < 1000000 do parts[#parts + 1] = unit; n = n + #unit end
  return table.concat(parts) .. "NEEDLE"
end

local function time(name, fn)
  local reps, t0 = 0, os.clock()
  repeat fn(); reps = reps + 1 until os.clock() - t0 > 0.5 and reps >= 3
  print(name, (os.clock() - t0) / reps)
end

local sink
for _, kind in ipairs({"ascii", "mixed"}) do
  local s = text(kind == "mixed")
  time("pos_" .. kind, function() sink = string.find(s, "NEEDLE", 1, true) end)
  time("replace_all_" .. kind, function() sink = string.gsub(s, "dolor", "DOLOR!") end)
  time("split_" .. kind, function()
    local t = {}
    for piece in (s .. ", "):gmatch("(.-), ") do t[#t + 1] = piece end
    sink = t
  end)
  time("length_" .. kind, function() sink = utf8.len(s) end)
end
local s = text(false)
time("upper_ascii", function() sink = string.upper(s) end)
local pieces = {}
for i = 1, 100000 do pieces[i] = string.format("piece%05d", i % 100000) end
time("concat_ext", function() sink = table.concat(pieces) end)
time("join_ext", function() sink = table.concat(pieces, ",") end)
time("format", function()
  for i = 0, 99999 do sink = string.format("%7.2f", i + 0.25) end
end)
