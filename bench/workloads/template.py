import re

def main():
    template = ("Dear {title} {name},\nyour order {order} of {count} items, {total} in all, left on {date}."
                " Quote {order} when you write to {desk}.\n")
    names = "Smith Jones Taylor Brown Wilson Evans Thomas Roberts".split()
    formats = {"order": "#%06d", "total": "%.2f EUR", "count": "%3d"}
    placeholder = re.compile(r"\{(\w+)\}")
    length, letter = 0, ""
    for n in range(1, 90_001):
        fields = {
            "title": "Ms" if n % 2 else "Mr", "name": names[n % 8], "order": n, "count": 1 + n % 17,
            "total": n % 1000 * 1.25, "date": "%02d.%02d.2020" % (1 + n % 28, 1 + n % 12), "desk": "sales",
        }

        def fill(found):
            key = found[1]
            return formats[key] % fields[key] if key in formats else str(fields[key])

        letter = placeholder.sub(fill, template)
        length += len(letter)
    print(length, letter.replace("\n", "|"))
main()
