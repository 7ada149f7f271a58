import re

def main():
    users = "root admin alice bob carol backup".split()
    services = "sshd sshd sshd cron kernel".split()
    log = []
    for n in range(1, 150_001):
        address = f"{10 + n % 3}.{n % 256}.{n * 7 % 256}.{n * 13 % 256}"
        if n % 4:
            message = f"Failed password for {users[n % 6]} from {address} port {40_000 + n % 9_000} ssh2"
        else:
            message = f"Accepted publickey for {users[n % 3]} from {address} port {50_000 + n % 7_000} ssh2"
        log.append("Mar %2d %02d:%02d:%02d gate%d %s[%d]: %s" % (1 + n % 28, n % 24, n % 60, n % 59, n % 4,
                                                                 services[n % 5], 1_000 + n % 30_000, message))

    line_pattern = re.compile(r"^(\w{3}) +(\d+) (\d\d):\d\d:\d\d (\S+) sshd\[\d+\]: (.+)$")
    failed_pattern = re.compile(r"^Failed \w+ for (\w+)")
    address_pattern = re.compile(r"\b\d{1,3}(?:\.\d{1,3}){3}\b")
    port_pattern = re.compile(r" port \d+")
    number_pattern = re.compile(r"\d+")
    messages, failed, kept = {}, {}, 0
    for line in log:
        found = line_pattern.match(line)
        if not found:
            continue
        host, message = found[4], found[5]
        kept += 1
        failure = failed_pattern.match(message)
        if failure:
            failed[failure[1]] = failed.get(failure[1], 0) + 1
        message = address_pattern.sub("ADDRESS", message, 1)
        message = port_pattern.sub("", message, 1)
        message = number_pattern.sub("N", message)
        key = f"{host} {message}"
        messages[key] = messages.get(key, 0) + 1
    common = sorted(messages, key=lambda key: (-messages[key], key))
    print(kept, len(common), ",".join(f"{user}={failed[user]}" for user in sorted(failed)), "|", common[-1])
main()
