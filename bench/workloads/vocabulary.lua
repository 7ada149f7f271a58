local size = tonumber(arg[1]) or 100
local syllables = { "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ba", "de" }
local seed = 11
local function pick(limit)
    seed = (seed * 3877 + 29573) % 139968
    return seed * limit // 139968
end

local sentences = {}
for i = 1, 200 * size do
    local words = {}
    for j = 1, 12 do
        local word = {}
        for _ = 0, pick(3) do word[#word + 1] = syllables[pick(10) + 1] end
        words[j] = table.concat(word)
    end
    local comma = pick(6) + 1
    words[comma] = words[comma] .. ","
    sentences[i] = table.concat(words, " "):gsub("^%l", string.upper) .. "."
end

local count, total = {}, 0
for _ = 1, 6 do
    for _, sentence in ipairs(sentences) do
        for word in sentence:lower():gmatch("[a-z]+") do
            count[word] = (count[word] or 0) + 1
            total = total + 1
        end
    end
end
local top = {}
for word in pairs(count) do top[#top + 1] = word end
table.sort(top, function(a, b)
    if count[a] ~= count[b] then return count[a] > count[b] end
    return a < b
end)
print(#top .. " " .. total .. " " .. top[1] .. " " .. count[top[1]] .. " " .. top[2] .. " " .. count[top[2]])
