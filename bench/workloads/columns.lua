local size = tonumber(arg[1]) or 100
local names = { "ANNA", "bertram", "CHLOE", "dmitri", "Eleanor", "fynn", "GRETA", "hiroshi" }
local cities = { "new york", "oslo", "rio de janeiro", "kyoto", "cape town", "lima" }
local seed, rows = 19, {}
for n = 1, 2000 * size do
    seed = (seed * 3877 + 29573) % 139968
    rows[n] = table.concat({ n, names[seed % 8 + 1], cities[seed % 6 + 1], seed % 5000 / 8,
        seed % 3 ~= 0 and "yes" or "no" }, " ; ")
end

local function capitalized(word) return (word:gsub("^%l", string.upper)) end
local tabled, widths = {}, { 0, 0, 0, 0, 0 }
for _, row in ipairs(rows) do
    local cells = {}
    for cell in (row .. " ; "):gmatch("(.-)%s*;%s*") do cells[#cells + 1] = cell end
    cells[2] = capitalized(cells[2]:lower())
    local words = {}
    for word in cells[3]:gmatch("[^ ]+") do words[#words + 1] = capitalized(word) end
    cells[3] = table.concat(words, " ")
    cells[4] = string.format("%.2f", cells[4])
    for column, cell in ipairs(cells) do
        if #cell > widths[column] then widths[column] = #cell end
    end
    tabled[#tabled + 1] = cells
end
local layout = string.format("%%%ds  %%-%ds  %%-%ds  %%%ds  ", widths[1], widths[2], widths[3], widths[4])
local characters, line = 0, ""
for _, cells in ipairs(tabled) do
    line = layout:format(cells[1], cells[2], cells[3], cells[4]) .. cells[5]
    characters = characters + #line
end
print(table.concat(widths, " ") .. " " .. characters .. " |" .. line .. "|")
