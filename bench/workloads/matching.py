import re

def main():
    stems = "read writ walk talk think work play listen".split()
    ends = ("", "s", "ed", "ing", "'s", "er")
    seed, lines = 31, []
    for _ in range(120_000):
        line = []
        for _ in range(10):
            seed = (seed * 3877 + 29573) % 139968
            line.append(stems[seed % 8] + ends[seed % 6] + (" " if seed % 7 else ", ")
                        + ("" if seed % 11 else f"{seed % 100} "))
        lines.append("".join(line) + ".")

    word_pattern = re.compile(r"([A-Za-z]+(?:'[a-z]+)?)")
    number_pattern = re.compile(r"\b\d+\b")
    count, lengths, longest, numbers = {}, {}, "", 0
    for line in lines:
        for word in word_pattern.findall(line):
            count[word] = count.get(word, 0) + 1
            lengths[len(word)] = lengths.get(len(word), 0) + 1
            if len(word) > len(longest):
                longest = word
        numbers += len(number_pattern.findall(line))
    print(len(count), numbers, longest, ",".join(f"{length}:{lengths[length]}" for length in sorted(lengths)))
main()
