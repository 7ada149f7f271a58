local size = tonumber(arg[1]) or 100
local pieces, hits = {}, 0
for n = 1, 7000 * size do
    local piece = string.format("%06d", n) .. ":" .. ("row"):upper() .. "-" .. n .. ";"
    if piece:find("77", 1, true) then hits = hits + 1 end
    pieces[#pieces + 1] = piece:sub(3, 12)
end
local text = table.concat(pieces)
print(#text .. " " .. hits .. " " .. text:reverse():sub(1, 20))
