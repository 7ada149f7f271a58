local size = tonumber(arg[1]) or 100
local out = assert(io.open("rows.tsv", "w"))
for n = 1, 3000 * size do
    out:write(table.concat({ n, "host" .. n .. ".example.org", n % 7 ~= 0 and "ok" or "failed", n * 37 % 1000,
        ("x"):rep(n % 5) }, "\t"), "\r\n")
end
assert(out:close())

local kept = assert(io.open("kept.csv", "w"))
local read, written = 0, 0
for line in io.lines("rows.tsv") do
    line = line:gsub("\r$", "")
    read = read + 1
    local fields = {}
    for field in (line .. "\t"):gmatch("(.-)\t") do fields[#fields + 1] = field end
    if fields[3] == "ok" and tonumber(fields[4]) >= 500 then
        kept:write(table.concat({ fields[2], fields[4], fields[1] }, ","), "\r\n")
        written = written + 1
    end
end
assert(kept:close())

local characters = 0
for row in io.lines("kept.csv") do characters = characters + #row:gsub("\r$", "") end
print(read .. " " .. written .. " " .. characters)
