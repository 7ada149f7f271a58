local size = tonumber(arg[1]) or 100
local Tree = {}
Tree.__index = Tree

function Tree:new(depth)
    if depth == 0 then return setmetatable({ left = false, right = false }, self) end
    return setmetatable({ left = self:new(depth - 1), right = self:new(depth - 1) }, self)
end

function Tree:size()
    if self.left then return 1 + self.left:size() + self.right:size() end
    return 1
end

local total = 0
for _ = 1, 25 do total = total + Tree:new(8 + math.floor(math.log(size) / math.log(2))):size() end
print(total)
