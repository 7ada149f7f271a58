local size = tonumber(arg[1]) or 100
local out = assert(io.open("lines.txt", "w"))
for n = 1, 6000 * size do
    out:write(n, ",item ", n, ",", n % 1000, ",some trailing text\r\n")
end
assert(out:close())

local rows, sum = 0, 0
for line in io.lines("lines.txt") do
    line = line:gsub("\r$", "")
    local fields = {}
    for field in line:gmatch("[^,]+") do fields[#fields + 1] = field end
    rows = rows + 1
    sum = sum + tonumber(fields[3])
end
print(rows .. " " .. sum)
