import re

def main():
    words = ("The river Mountain valley forest morning evening quietly suddenly remembered travelled wonderful"
             " don't it's O'Brien's a an of to in and or but").split()
    marks = ("", "", "", ",", ".", ";", "!", "?", " --", ":")
    seed, lines = 23, []
    for _ in range(150_000):
        line = []
        for _ in range(11):
            seed = (seed * 3877 + 29573) % 139968
            line.append(words[seed % len(words)] + marks[seed % 10])
        text = " ".join(line)
        lines.append(text[0].upper() + text[1:])

    count, letters = {}, 0
    other = re.compile(r"[^a-z']+")
    for line in lines:
        plain = other.sub(" ", line.lower())
        letters += len(plain) - plain.count(" ") - plain.count("'")
        for word in plain.split():
            count[word] = count.get(word, 0) + 1
    top = sorted(count, key=lambda word: (-count[word], word))[:3]
    print(len(count), letters, " ".join(f"{word}={count[word]}" for word in top))
main()
