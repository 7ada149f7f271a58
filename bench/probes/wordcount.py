# Text: words built from syllables, counted in a hash, joined, compared with eq and cmp, and listed by count.
syllables = "ka lo mi ne ru sa ti vo we xa yu zo".split()
count, first_seen = {}, {}
seed = 11
parts = []
for i in range(1, 1500001):
    seed = (seed * 75 + 74) % 65537
    word = syllables[seed % 12] + syllables[(seed // 12) % 12]
    if seed % 3 == 0:
        word += syllables[seed % 7]
    count[word] = count.get(word, 0) + 1
    first_seen.setdefault(word, i)
    if i % 10 == 0:
        parts.append(word)
same = 0
text = ' '.join(parts) + ' '
words = text.split()
for i in range(1, len(words)):
    if words[i] == words[i - 1]:
        same += 1
    if words[i] < words[i - 1]:
        same += 1
top = sorted(count, key=lambda w: (-count[w], w))[:5]
total = 0
for word, n in count.items():
    total += n * len(word)
print(" ".join(top), same, total, len(count), first_seen[top[0]])
