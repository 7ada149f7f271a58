local size = tonumber(arg[1]) or 100
local side, total = math.floor(40 * math.sqrt(size)), 0
for row = 0, side - 1 do
    for column = 0, side - 1 do
        local cr, ci = 2 * column / side - 1.5, 2 * row / side - 1
        local zr, zi, steps = 0.0, 0.0, 0
        while steps < 50 and zr * zr + zi * zi <= 4 do
            local following = zr * zr - zi * zi + cr
            zi = 2 * zr * zi + ci
            zr = following
            steps = steps + 1
        end
        total = total + steps
    end
end
print(total)
