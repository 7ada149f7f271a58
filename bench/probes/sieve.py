# Plain loops over arrays and integers: a sieve of primes, then Collatz chain lengths.
limit = 300000
composite = [False] * (limit + 1)
i = 2
while i * i <= limit:
    if not composite[i]:
        for j in range(i * i, limit + 1, i):
            composite[j] = True
    i += 1
primes = sum(1 for n in range(2, limit + 1) if not composite[n])
longest = start = 0
for n in range(1, 60001):
    x, steps = n, 0
    while x != 1:
        x = 3 * x + 1 if x % 2 else x // 2
        steps += 1
    if steps > longest:
        longest, start = steps, n
print(primes, longest, start)
