# Recursion with a shift per argument and early returns: Ackermann's function.
import sys
sys.setrecursionlimit(10000)

def ack(m, n):
    if m == 0:
        return n + 1
    if n == 0:
        return ack(m - 1, 1)
    return ack(m - 1, ack(m, n - 1))

total = 0
for i in range(1, 201):
    total += ack(2, i)
for _ in range(4):
    total += ack(3, 6)
print(total)
