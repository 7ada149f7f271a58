def main():
    regions = "north south east west central coast".split()
    products = "apples pears plums cherries grapes melons lemons figs".split()
    seed, records = 5, []
    for n in range(1, 450_001):
        seed = (seed * 3877 + 29573) % 139968
        records.append(f"{n},{regions[seed % 6]},{products[seed % 8]},{1 + seed % 40},{50 + seed % 450}")

    units, cents, lines = {}, {}, {}
    for record in records:
        id, region, product, quantity, price = record.split(",")
        quantity, price = int(quantity), int(price)
        per_region = units.setdefault(region, {})
        per_region[product] = per_region.get(product, 0) + quantity
        cents[region] = cents.get(region, 0) + quantity * price
        lines[product] = lines.get(product, 0) + 1

    report = []
    for region in sorted(cents, key=cents.get, reverse=True):
        counts = units[region]
        best = min(counts, key=lambda product: (-counts[product], product))
        report.append("%-8s %10.2f %-8s %6d" % (region, cents[region] / 100, best, counts[best]))
    most = min(lines, key=lambda product: (-lines[product], product))
    print(len(report), most, "|", report[0], "|", report[-1])
main()
