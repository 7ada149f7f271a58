def main():
    with open("rows.tsv", "w", newline="\r\n") as out:
        for n in range(1, 300_001):
            fields = (str(n), f"host{n}.example.org", "ok" if n % 7 else "failed", str(n * 37 % 1000), "x" * (n % 5))
            out.write("\t".join(fields) + "\n")

    read = written = 0
    with open("rows.tsv") as source, open("kept.csv", "w", newline="\r\n") as kept:
        for line in source:
            read += 1
            fields = line.rstrip("\n").split("\t")
            if fields[2] != "ok" or int(fields[3]) < 500:
                continue
            kept.write(",".join((fields[1], fields[3], fields[0])) + "\n")
            written += 1

    characters = 0
    with open("kept.csv") as back:
        for row in back:
            characters += len(row.rstrip("\n"))
    print(read, written, characters)
main()
