local size = tonumber(arg[1]) or 100
local words = { "level", "rotor", "stats", "noon", "civic", "kayak", "refer", "radar", "madam", "racecar", "tenet",
    "deed", "stone", "river", "orange" }
local drawn, mirrors, box = 0, 0, ""
for n = 1, 2000 * size do
    local width = 10 + n % 30
    box = "+" .. ("-"):rep(width) .. "+\n"
    for row = 1, 4 do
        local word = words[(n + row) % #words + 1]
        local text = row % 2 == 1 and word:reverse() or word:upper()
        if text:lower() == text:lower():reverse() then mirrors = mirrors + 1 end
        box = box .. "|" .. text .. (" "):rep(width - #text) .. "|\n"
    end
    box = box .. "+" .. ("-"):rep(width) .. "+\n"
    drawn = drawn + #box
end
local rows = {}
for row in box:gmatch("[^\n]+") do table.insert(rows, 1, row) end
local flipped = table.concat(rows)
print(drawn .. " " .. mirrors .. " " .. #flipped .. " " .. flipped:reverse():sub(1, 22))
