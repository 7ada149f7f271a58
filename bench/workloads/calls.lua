local size = tonumber(arg[1]) or 100
local function fib(n)
    if n < 2 then return n end
    return fib(n - 1) + fib(n - 2)
end
print(fib(22 + math.floor(math.log(size) / math.log(1.58))))
