# A priority queue kept sorted by splice, fed with push and drained with shift: a toy task scheduler.
from collections import deque

queue = []


def schedule(time, task):
    lo, hi = 0, len(queue)
    while lo < hi:
        mid = (lo + hi) // 2
        if queue[mid][0] <= time:
            lo = mid + 1
        else:
            hi = mid
    queue.insert(lo, [time, task])


log = deque()
done = check = 0
for i in range(1, 201):
    schedule(i * 3, f"t{i}")
while queue:
    time, task = queue.pop(0)
    check = (check + time * len(task)) % 1000003
    log.append(task)
    while len(log) > 50:
        log.popleft()
    done += 1
    if done >= 250000:
        break
    schedule(time + 1 + done % 37, task)
    if done % 1000 == 0:
        queue.insert(0, [time, "urgent"])
print(done, check, log[0])
