local size = tonumber(arg[1]) or 100
local seed, lines = 42, {}
for i = 1, 100 * size do
    local words = {}
    for j = 1, 12 do
        seed = (seed * 3877 + 29573) % 139968
        words[j] = "w" .. seed % 20011
    end
    lines[i] = table.concat(words, " ")
end
local count = {}
for _ = 1, 25 do
    for _, line in ipairs(lines) do
        for word in line:gmatch("%S+") do count[word] = (count[word] or 0) + 1 end
    end
end
local ranked = {}
for word in pairs(count) do ranked[#ranked + 1] = word end
table.sort(ranked, function(a, b)
    if count[a] ~= count[b] then return count[a] > count[b] end
    return a < b
end)
print(#ranked .. " " .. table.concat(ranked, " ", 1, 5))
