import csv

def main():
    names = ("Smith, John", 'O"Brien', "Lee", "de la Cruz, Ana", "Nakamura", 'Moreau "Jo"')
    cities = "Leeds Porto Osaka Lyon Quito".split()
    lines = []
    for n in range(1, 200_001):
        name = names[n % 6]
        if '"' in name or "," in name:
            name = '"' + name.replace('"', '""') + '"'
        price = "%.2f" % (n % 900 / 4) if n % 7 else ""
        lines.append(",".join((str(n), name, cities[n % 5], price, "y" if n % 3 else "n")))

    spent, fields, empty, marked = {}, 0, 0, 0
    for row in csv.reader(lines):
        fields += len(row)
        if row[3] == "":
            empty += 1
        if '"' in row[1] or "," in row[1]:
            marked += 1
        spent[row[1]] = spent.get(row[1], 0) + (float(row[3]) if row[3] else 0)
    top = sorted(spent, key=lambda name: (-spent[name], name))
    print("%d %d %d %d %s|%.2f" % (len(lines), fields, empty, marked, top[0], spent[top[0]]))
main()
