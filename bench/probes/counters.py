# Closures made in a loop: counters and accumulators that capture a fresh lexical each turn.
def main():
    total = 0
    for i in range(1, 600001):
        count = i % 10
        step = i % 3 + 1

        def nxt():
            nonlocal count
            count += step
            return count

        def peek():
            return count

        for _ in range(4):
            nxt()
        total += peek()
    print(total)

main()
