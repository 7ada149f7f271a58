import re

def main():
    words = ("a the of and lighthouse keeper harbour storm tonight lantern slowly across water remembered"
             " whispering boats waves shore").split()
    seed, paragraphs = 13, []
    for _ in range(25_000):
        seed = (seed * 3877 + 29573) % 139968
        chosen = []
        for _ in range(41 + seed % 80):
            seed = (seed * 3877 + 29573) % 139968
            chosen.append(words[seed % len(words)])
        paragraphs.append(" ".join(chosen))

    width = 48
    breaking = re.compile(r"(.{1,%d})(?: +|\Z)" % width)
    lines, longest, last = 0, 0, ""
    for paragraph in paragraphs:
        wrapped = breaking.sub(r"\1\n", paragraph)
        for line in wrapped.split("\n")[:-1]:
            last = "%*s" % ((width + len(line)) // 2, line)
            longest = max(longest, len(line))
            lines += 1
    print(lines, longest, f"|{last}|")
main()
