local size = tonumber(arg[1]) or 100
local limit = 30000 * size
local composite = {}
for n = 0, limit do composite[n] = 0 end
local count, checksum = 0, 0
for n = 2, limit do
    if composite[n] == 0 then
        count = count + 1
        checksum = (checksum * 31 + n) % 1000003
        for m = n * 2, limit, n do composite[m] = 1 end
    end
end
print(count .. " " .. checksum)
