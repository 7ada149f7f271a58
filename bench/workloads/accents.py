import re

def main():
    words = ("café naïve déjà vu Zürich smörgåsbord façade élan crème brûlée piñata jalapeño Ångström über"
             " garçon fiancée Øresund Málaga São Paulo the and of").split()
    seed, lines = 29, []
    for _ in range(100_000):
        line = []
        for _ in range(12):
            seed = (seed * 3877 + 29573) % 139968
            word = words[seed % len(words)]
            line.append((word if seed % 5 else word.upper()) + ("" if seed % 9 else ","))
        text = " ".join(line)
        lines.append(text[0].upper() + text[1:] + ".")

    accented_pattern = re.compile("[À-ÖØ-öø-ÿ]")
    capital_pattern = re.compile(r"\b[A-ZÀ-ÖØ-Þ]")
    word_pattern = re.compile(r"\w+")
    plain_letters = str.maketrans("àáâãäåçèéêëìíîïñòóôõöøùúûüý", "aaaaaaceeeeiiiinoooooouuuuy")
    folded, plain, characters, accented, capitals = {}, {}, 0, 0, 0
    for line in lines:
        characters += len(line)
        accented += len(accented_pattern.findall(line))
        capitals += len(capital_pattern.findall(line))
        for word in word_pattern.findall(line):
            word = word.lower()
            folded[word] = folded.get(word, 0) + 1
        for word in word_pattern.findall(line.lower().translate(plain_letters)):
            plain[word] = plain.get(word, 0) + 1
    top = sorted(plain, key=lambda word: (-plain[word], word))
    print(len(folded), len(plain), characters, accented, capitals, *top[:3])
main()
