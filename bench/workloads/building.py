def main():
    words = "level rotor stats noon civic kayak refer radar madam racecar tenet deed stone river orange".split()
    drawn = mirrors = 0
    box = ""
    for n in range(1, 200_001):
        width = 10 + n % 30
        box = "+" + "-" * width + "+\n"
        for row in range(1, 5):
            word = words[(n + row) % len(words)]
            text = word[::-1] if row % 2 else word.upper()
            if text.lower() == text.lower()[::-1]:
                mirrors += 1
            box += "|" + text + " " * (width - len(text)) + "|\n"
        box += "+" + "-" * width + "+\n"
        drawn += len(box)
    flipped = "".join(reversed(box.split("\n")))
    print(drawn, mirrors, len(flipped), flipped[::-1][:22])
main()
