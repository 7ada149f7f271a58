local size = tonumber(arg[1]) or 100
local levels = { "INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG" }
local parts = { "db", "http", "cache", "auth", "queue" }
local users = { "alice", "bob", "carol", "dave" }
local log = {}
for n = 1, 1500 * size do
    local message = n % 7 ~= 0 and "request " .. n .. " took " .. n % 997 .. "ms" or "connection refused by peer"
    if n % 3 ~= 0 then message = message .. " user=" .. users[n % 4 + 1] end
    log[n] = string.format("2020-03-%02d %02d:%02d:%02d %s [%s] %s", 1 + n % 28, n % 24, n % 60, n % 59,
        levels[n % 6 + 1], parts[n % 5 + 1], message)
end

local counts, seen = {}, {}
local slow, slowest, failures = 0, 0, 0
for _, line in ipairs(log) do
    local day, hour, level, part, message =
        line:match("^%d%d%d%d%-%d%d%-(%d%d) (%d%d):%d%d:%d%d ([%w_]+) %[([%w_]+)%] (.*)$")
    if day then
        counts[level] = (counts[level] or 0) + 1
        local took = tonumber(message:match("took (%d+)ms"))
        if took then
            if took > 500 then slow = slow + 1 end
            if took > slowest then slowest = took end
        end
        local user = message:match("%f[%w_]user=([%w_]+)")
        if user then seen[user] = (seen[user] or 0) + 1 end
        -- Lua's patterns have no alternatives and no case-blind matching: the message is lowered and searched twice.
        local lowered = message:lower()
        if level == "ERROR" or lowered:find("refused", 1, true) or lowered:find("timed out", 1, true) then
            failures = failures + 1
        end
    end
end
local named = {}
for level in pairs(counts) do named[#named + 1] = level end
table.sort(named)
for i, level in ipairs(named) do named[i] = level .. "=" .. counts[level] end
print(table.concat(named, ",") .. " " .. slow .. " " .. slowest .. " " .. failures .. " " .. seen.alice)
