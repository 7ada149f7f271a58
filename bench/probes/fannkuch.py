# Permutations through slices, reverse and list assignment: pancake flips of every permutation.
def fannkuch(n):
    perm1 = list(range(n))
    count = [0] * n
    r, max_flips, checksum, odd = n, 0, 0, False
    while True:
        while r != 1:
            count[r - 1] = r
            r -= 1
        perm = perm1[:]
        flips = 0
        k = perm[0]
        while k:
            perm[:k + 1] = perm[k::-1]
            flips += 1
            k = perm[0]
        max_flips = max(max_flips, flips)
        checksum += -flips if odd else flips
        while True:
            if r == n:
                return checksum, max_flips
            first = perm1[0]
            perm1[:r] = perm1[1:r + 1]
            perm1[r] = first
            count[r] -= 1
            if count[r] > 0:
                break
            r += 1
        odd = not odd

print(*fannkuch(9))
