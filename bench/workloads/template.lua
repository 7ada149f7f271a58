local size = tonumber(arg[1]) or 100
local template = "Dear {title} {name},\nyour order {order} of {count} items, {total} in all, left on {date}."
    .. " Quote {order} when you write to {desk}.\n"
local names = { "Smith", "Jones", "Taylor", "Brown", "Wilson", "Evans", "Thomas", "Roberts" }
local formats = { order = "#%06d", total = "%.2f EUR", count = "%3d" }
local length, letter = 0, ""
for n = 1, 900 * size do
    local fields = {
        title = n % 2 ~= 0 and "Ms" or "Mr", name = names[n % 8 + 1], order = n, count = 1 + n % 17,
        total = n % 1000 * 1.25, date = string.format("%02d.%02d.2020", 1 + n % 28, 1 + n % 12), desk = "sales",
    }
    letter = template:gsub("{([%w_]+)}", function(key)
        local format = formats[key]
        if format then return format:format(fields[key]) end
        return fields[key]
    end)
    length = length + #letter
end
print(length .. " " .. letter:gsub("\n", "|"))
