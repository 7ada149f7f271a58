def main():
    letters = "abcdefgh"
    seed, words = 17, []
    for n in range(1, 400_001):
        chosen = []
        for _ in range(3 + n % 4):
            seed = (seed * 3877 + 29573) % 139968
            chosen.append(letters[seed * 8 // 139968])
        words.append("".join(chosen))

    groups = {}
    for word in words:
        groups.setdefault("".join(sorted(word)), []).append(word)
    largest, in_groups = "", 0
    for key in sorted(groups):
        size = len(groups[key])
        if size > 1:
            in_groups += size
        if size > len(groups.get(largest, [])):
            largest = key
    print(len(groups), in_groups, largest, len(groups[largest]), len(set(groups[largest])))
main()
