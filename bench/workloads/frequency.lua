local size = tonumber(arg[1]) or 100
local words = { "The", "river", "Mountain", "valley", "forest", "morning", "evening", "quietly", "suddenly",
    "remembered", "travelled", "wonderful", "don't", "it's", "O'Brien's", "a", "an", "of", "to", "in", "and", "or",
    "but" }
local marks = { "", "", "", ",", ".", ";", "!", "?", " --", ":" }
local seed, lines = 23, {}
for i = 1, 1500 * size do
    local line = {}
    for j = 1, 11 do
        seed = (seed * 3877 + 29573) % 139968
        line[j] = words[seed % #words + 1] .. marks[seed % 10 + 1]
    end
    lines[i] = table.concat(line, " "):gsub("^%l", string.upper)
end

local count, letters = {}, 0
for _, line in ipairs(lines) do
    local plain = line:lower():gsub("[^a-z']+", " ")
    letters = letters + select(2, plain:gsub("[a-z]", ""))
    for word in plain:gmatch("%S+") do count[word] = (count[word] or 0) + 1 end
end
local top = {}
for word in pairs(count) do top[#top + 1] = word end
table.sort(top, function(a, b)
    if count[a] ~= count[b] then return count[a] > count[b] end
    return a < b
end)
local shown = {}
for i = 1, 3 do shown[i] = top[i] .. "=" .. count[top[i]] end
print(#top .. " " .. letters .. " " .. table.concat(shown, " "))
