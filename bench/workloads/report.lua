local size = tonumber(arg[1]) or 100
local regions = { "north", "south", "east", "west", "central", "coast" }
local products = { "apples", "pears", "plums", "cherries", "grapes", "melons", "lemons", "figs" }
local seed, records = 5, {}
for n = 1, 4500 * size do
    seed = (seed * 3877 + 29573) % 139968
    records[n] = table.concat({ n, regions[seed % 6 + 1], products[seed % 8 + 1], 1 + seed % 40, 50 + seed % 450 }, ",")
end

local units, cents, lines = {}, {}, {}
for _, record in ipairs(records) do
    local id, region, product, quantity, price = record:match("^([^,]*),([^,]*),([^,]*),([^,]*),([^,]*)$")
    quantity, price = tonumber(quantity), tonumber(price)
    local per_region = units[region]
    if not per_region then
        per_region = {}
        units[region] = per_region
    end
    per_region[product] = (per_region[product] or 0) + quantity
    cents[region] = (cents[region] or 0) + quantity * price
    lines[product] = (lines[product] or 0) + 1
end

local function keys(map)
    local list = {}
    for key in pairs(map) do list[#list + 1] = key end
    return list
end

-- The keys of a map of counts, the largest first, and in order where counts tie.
local function by_count(counts)
    local list = keys(counts)
    table.sort(list, function(a, b)
        if counts[a] ~= counts[b] then return counts[a] > counts[b] end
        return a < b
    end)
    return list
end

local report = {}
local ranked = keys(cents)
table.sort(ranked, function(a, b) return cents[a] > cents[b] end)
for _, region in ipairs(ranked) do
    local counts = units[region]
    local best = by_count(counts)[1]
    report[#report + 1] = string.format("%-8s %10.2f %-8s %6d", region, cents[region] / 100, best, counts[best])
end
print(#report .. " " .. by_count(lines)[1] .. " | " .. report[1] .. " | " .. report[#report])
