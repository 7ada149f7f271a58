local size = tonumber(arg[1]) or 100
local seed, numbers = 7, {}
for i = 1, 3000 * size do
    seed = (seed * 3877 + 29573) % 139968
    numbers[i] = seed
end
local by_value = table.move(numbers, 1, #numbers, 1, {})
table.sort(by_value)
local by_text = {}
for i, n in ipairs(numbers) do by_text[i] = "k" .. n end
table.sort(by_text)
local records = {}
for i = 1, 1000 * size do records[i] = { numbers[i] % 1000, numbers[i] } end
table.sort(records, function(a, b)
    if a[1] ~= b[1] then return a[1] < b[1] end
    return a[2] < b[2]
end)
print(by_value[1500 * size + 1] .. " " .. by_text[1500 * size + 1] .. " " .. records[500 * size + 1][2])
