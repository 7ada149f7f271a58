# Callbacks: handlers made by a factory, kept in a table and called with arguments for each event.
def make_handler(kind, weight):
    def handler(value, acc):
        acc[kind] = acc.get(kind, 0) + value * weight
        return value + weight
    return handler

def main():
    kinds = "open read write close seek stat".split()
    handler = {}
    for w, kind in enumerate(kinds, 1):
        handler[kind] = make_handler(kind, w)
    acc = {}
    check = 0
    for n in range(1, 400001):
        kind = kinds[n % len(kinds)]
        check += handler[kind](n % 17, acc)
        filters = [(lambda k: lambda x: x > k)(k) for k in (3, 9)]
        if filters[n % 2](n % 13):
            check += 1
    print(",".join(f"{k}={acc[k]}" for k in sorted(acc)), check)

main()
