import re

def main():
    names = "ANNA bertram CHLOE dmitri Eleanor fynn GRETA hiroshi".split()
    cities = ("new york", "oslo", "rio de janeiro", "kyoto", "cape town", "lima")
    seed, rows = 19, []
    for n in range(1, 200_001):
        seed = (seed * 3877 + 29573) % 139968
        rows.append(" ; ".join((str(n), names[seed % 8], cities[seed % 6], str(seed % 5000 / 8),
                                "yes" if seed % 3 else "no")))

    separator = re.compile(r"\s*;\s*")
    table, widths = [], [0] * 5
    for row in rows:
        cells = separator.split(row)
        cells[1] = cells[1].lower().capitalize()
        cells[2] = " ".join(word.capitalize() for word in cells[2].split(" "))
        cells[3] = "%.2f" % float(cells[3])
        for column, cell in enumerate(cells):
            widths[column] = max(widths[column], len(cell))
        table.append(cells)
    characters, line = 0, ""
    for cells in table:
        line = "%*s  %-*s  %-*s  %*s  " % (widths[0], cells[0], widths[1], cells[1], widths[2], cells[2],
                                            widths[3], cells[3])
        line += cells[4]
        characters += len(line)
    print(*widths, characters, f"|{line}|")
main()
