local size = tonumber(arg[1]) or 100
local words = { "a", "an", "the", "of", "to", "in", "and", "or", "but", "river", "mountain", "valley", "forest",
    "morning", "evening", "quietly", "suddenly", "remembered", "travelled", "wonderful", "conversation",
    "extraordinary" }
local seed, chosen = 3, {}
for i = 1, 15000 * size do
    seed = (seed * 3877 + 29573) % 139968
    chosen[i] = words[seed % #words + 1]
end
local text = table.concat(chosen, " ")

-- Each line ends at the last space within the width: the greedy match of a window finds it from the window's end.
local width = 60
local lines, at = {}, 1
while #text - at + 1 > width do
    local space = at + text:sub(at, at + width):match("^.* ()") - 2
    lines[#lines + 1] = text:sub(at, space - 1)
    at = space + 1
end
lines[#lines + 1] = text:sub(at)

local spaces, longest = 0, 0
for number = 1, #lines - 1 do
    local gaps = {}
    for word in lines[number]:gmatch("[^ ]+") do gaps[#gaps + 1] = word end
    local missing = width - #lines[number]
    for gap = 1, #gaps - 1 do
        local extra = missing // (#gaps - gap)
        gaps[gap] = gaps[gap] .. (" "):rep(extra + 1)
        missing = missing - extra
        spaces = spaces + extra
    end
    lines[number] = table.concat(gaps)
    if #lines[number] > longest then longest = #lines[number] end
end
local cut = lines[2]:find("e", 1, true)
local sample = cut and lines[2]:sub(cut, cut + 19):gsub("^%l", string.upper) or "-"
print(#lines .. " " .. spaces .. " " .. longest .. " " .. sample .. "|")
