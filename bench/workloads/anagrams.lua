local size = tonumber(arg[1]) or 100
local letters = { "a", "b", "c", "d", "e", "f", "g", "h" }
local seed, words = 17, {}
for n = 1, 4000 * size do
    local chosen = {}
    for j = 1, 3 + n % 4 do
        seed = (seed * 3877 + 29573) % 139968
        chosen[j] = letters[seed * 8 // 139968 + 1]
    end
    words[n] = table.concat(chosen)
end

local groups = {}
for _, word in ipairs(words) do
    local characters = {}
    for character in word:gmatch(".") do characters[#characters + 1] = character end
    table.sort(characters)
    local key = table.concat(characters)
    local group = groups[key]
    if not group then
        group = {}
        groups[key] = group
    end
    group[#group + 1] = word
end
local keys = {}
for key in pairs(groups) do keys[#keys + 1] = key end
table.sort(keys)
local largest, in_groups = "", 0
for _, key in ipairs(keys) do
    local size = #groups[key]
    if size > 1 then in_groups = in_groups + size end
    if size > #(groups[largest] or {}) then largest = key end
end
local distinct, different = {}, 0
for _, word in ipairs(groups[largest]) do
    if not distinct[word] then
        distinct[word] = true
        different = different + 1
    end
end
print(#keys .. " " .. in_groups .. " " .. largest .. " " .. #groups[largest] .. " " .. different)
