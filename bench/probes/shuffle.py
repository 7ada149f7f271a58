# Fisher-Yates shuffles with list swaps through slices, a small random generator of its own.
seed = 42

def next_random(bound):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % bound

deck = list(range(1, 201))
check = 0
for _ in range(10000):
    for i in range(len(deck) - 1, 0, -1):
        j = next_random(i + 1)
        deck[i], deck[j] = deck[j], deck[i]
    deck[0], deck[-1] = deck[-1], deck[0]
    check = (check * 31 + deck[0] + deck[100]) % 1000003
print(check)
