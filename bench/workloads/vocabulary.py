import re

def main():
    syllables = "ka lo mi ne ru sa ti vo ba de".split()
    seed = 11

    def pick(limit):
        nonlocal seed
        seed = (seed * 3877 + 29573) % 139968
        return seed * limit // 139968

    sentences = []
    for _ in range(20_000):
        words = ["".join(syllables[pick(10)] for _ in range(pick(3) + 1)) for _ in range(12)]
        words[pick(6)] += ","
        sentences.append(" ".join(words).capitalize() + ".")

    count, total = {}, 0
    for _ in range(6):
        for sentence in sentences:
            for word in re.findall(r"[a-z]+", sentence.lower()):
                count[word] = count.get(word, 0) + 1
                total += 1
    top = sorted(count, key=lambda word: (-count[word], word))[:2]
    print(len(count), total, top[0], count[top[0]], top[1], count[top[1]])
main()
