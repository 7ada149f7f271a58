# Sorting records with comparator blocks: several keys, numeric and string, and a sort by a named sub.
first = "ada bo cy dee eli fay gus hal ivy jo kai lu".split()
towns = "oslo rome lima kiev baku doha lyon bern".split()
people = []
seed = 7
for i in range(1, 6001):
    seed = (seed * 75 + 74) % 65537
    people.append({"name": first[seed % len(first)] + str(i % 97), "town": towns[seed % len(towns)], "age": 18 + seed % 60})


def by_town_then_age(p):
    return (p["town"], -p["age"], p["name"])


check = 0
for rnd in range(1, 31):
    by_age = sorted(people, key=lambda p: (p["age"], p["name"]))
    by_town = sorted(people, key=by_town_then_age)
    by_name = sorted(people, key=lambda p: p["name"], reverse=True)
    check += by_age[rnd]["age"] + len(by_town[rnd * 7]["name"]) + by_name[rnd]["age"]
    people.append(people.pop(0))
print(check)
