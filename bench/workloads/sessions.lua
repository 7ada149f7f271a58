local size = tonumber(arg[1]) or 100
local users = { "root", "admin", "alice", "bob", "carol", "backup" }
local services = { "sshd", "sshd", "sshd", "cron", "kernel" }
local log = {}
for n = 1, 1500 * size do
    local address = table.concat({ 10 + n % 3, n % 256, n * 7 % 256, n * 13 % 256 }, ".")
    local message
    if n % 4 ~= 0 then
        message = "Failed password for " .. users[n % 6 + 1] .. " from " .. address .. " port " .. 40000 + n % 9000
            .. " ssh2"
    else
        message = "Accepted publickey for " .. users[n % 3 + 1] .. " from " .. address .. " port " .. 50000 + n % 7000
            .. " ssh2"
    end
    log[n] = string.format("Mar %2d %02d:%02d:%02d gate%d %s[%d]: %s", 1 + n % 28, n % 24, n % 60, n % 59, n % 4,
        services[n % 5 + 1], 1000 + n % 30000, message)
end

-- Lua's patterns have no counted repeats: an address is four groups of one to three digits, spelled out.
local octet = "%d%d?%d?"
local address = "%f[%w_]" .. octet .. "%." .. octet .. "%." .. octet .. "%." .. octet .. "%f[^%w_]"
local messages, failed, kept = {}, {}, 0
for _, line in ipairs(log) do
    local month, day, hour, host, message =
        line:match("^([%w_][%w_][%w_]) +(%d+) (%d%d):%d%d:%d%d (%S+) sshd%[%d+%]: (.+)$")
    if month then
        kept = kept + 1
        local user = message:match("^Failed [%w_]+ for ([%w_]+)")
        if user then failed[user] = (failed[user] or 0) + 1 end
        message = message:gsub(address, "ADDRESS", 1)
        message = message:gsub(" port %d+", "", 1)
        message = message:gsub("%d+", "N")
        local key = host .. " " .. message
        messages[key] = (messages[key] or 0) + 1
    end
end
local common = {}
for key in pairs(messages) do common[#common + 1] = key end
table.sort(common, function(a, b)
    if messages[a] ~= messages[b] then return messages[a] > messages[b] end
    return a < b
end)
local names = {}
for user in pairs(failed) do names[#names + 1] = user end
table.sort(names)
for i, user in ipairs(names) do names[i] = user .. "=" .. failed[user] end
print(kept .. " " .. #common .. " " .. table.concat(names, ",") .. " | " .. common[#common])
