import re

def main():
    names = "total count rate x y offset".split()
    pieces = []
    for n in range(1, 50_001):
        pieces.append(f"{names[n % 6]} = ({names[(n + 1) % 6]} + {n}) * {names[(n + 2) % 6]} - {n % 97} / 2.5;\n")
        if n % 10 == 0:
            pieces.append(f'print "step {n}", {names[n % 6]};\n')
    source = "".join(pieces)

    token = re.compile(r'(?P<space>\s+)|(?P<name>[A-Za-z_]\w*)|(?P<number>\d+(?:\.\d+)?)'
                       r'|(?P<string>"(?:[^"\\]|\\.)*")|(?P<operator>[-+*/=(),;])|(?P<other>.)')
    seen, operators, numbers, strings, total = {}, {}, 0, 0, 0.0
    for found in token.finditer(source):
        kind, text = found.lastgroup, found.group()
        if kind == "name":
            seen[text] = seen.get(text, 0) + 1
        elif kind == "number":
            numbers += 1
            total += float(text)
        elif kind == "string":
            strings += 1
        elif kind == "operator":
            operators[text] = operators.get(text, 0) + 1
        elif kind == "other":
            raise SyntaxError(f"unexpected text at {found.start()}")
    operators = " ".join(f"{operator}{operators[operator]}" for operator in sorted(operators))
    print(len(seen), seen["total"], numbers, f"{total:.15g}", strings, operators)
main()
