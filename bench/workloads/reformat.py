def main():
    words = ("a an the of to in and or but river mountain valley forest morning evening quietly suddenly"
             " remembered travelled wonderful conversation extraordinary").split()
    seed, chosen = 3, []
    for _ in range(1_500_000):
        seed = (seed * 3877 + 29573) % 139968
        chosen.append(words[seed % len(words)])
    text = " ".join(chosen)

    width, lines, at = 60, [], 0
    while len(text) - at > width:
        space = text.rfind(" ", at, at + width + 1)
        lines.append(text[at:space])
        at = space + 1
    lines.append(text[at:])

    spaces = longest = 0
    for number in range(len(lines) - 1):
        gaps = lines[number].split(" ")
        missing = width - len(lines[number])
        for gap in range(len(gaps) - 1):
            extra = missing // (len(gaps) - 1 - gap)
            gaps[gap] += " " * (extra + 1)
            missing -= extra
            spaces += extra
        lines[number] = "".join(gaps)
        longest = max(longest, len(lines[number]))
    start = lines[1].find("e")
    sample = lines[1][start:start + 20].capitalize() if start >= 0 else "-"
    print(len(lines), spaces, longest, sample + "|")
main()
