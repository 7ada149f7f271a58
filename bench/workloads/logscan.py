import re

def main():
    levels = "INFO INFO INFO WARN ERROR DEBUG".split()
    parts = "db http cache auth queue".split()
    users = "alice bob carol dave".split()
    log = []
    for n in range(1, 150_001):
        message = f"request {n} took {n % 997}ms" if n % 7 else "connection refused by peer"
        if n % 3:
            message += f" user={users[n % 4]}"
        log.append("2020-03-%02d %02d:%02d:%02d %s [%s] %s"
                   % (1 + n % 28, n % 24, n % 60, n % 59, levels[n % 6], parts[n % 5], message))

    entry = re.compile(r"^\d{4}-\d\d-(\d\d) (\d\d):\d\d:\d\d (\w+) \[(\w+)\] (.*)$")
    took = re.compile(r"took (\d+)ms")
    user = re.compile(r"\buser=(\w+)")
    failure = re.compile(r"refused|timed out", re.I)
    counts, seen, slow, slowest, failures = {}, {}, 0, 0, 0
    for line in log:
        found = entry.match(line)
        if not found:
            continue
        day, hour, level, part, message = found.groups()
        counts[level] = counts.get(level, 0) + 1
        timing = took.search(message)
        if timing:
            milliseconds = int(timing[1])
            if milliseconds > 500:
                slow += 1
            slowest = max(slowest, milliseconds)
        named = user.search(message)
        if named:
            seen[named[1]] = seen.get(named[1], 0) + 1
        if level == "ERROR" or failure.search(message):
            failures += 1
    levels = ",".join(f"{level}={counts[level]}" for level in sorted(counts))
    print(levels, slow, slowest, failures, seen["alice"])
main()
