# Float loops in small subs: escape times of points of the Mandelbrot set, drawn as text.
def escape(cr, ci, limit):
    zr, zi = 0.0, 0.0
    for n in range(1, limit + 1):
        rr, ii = zr * zr, zi * zi
        if rr + ii > 4.0:
            return n
        zi = 2.0 * zr * zi + ci
        zr = rr - ii + cr
    return 0


def shade(n):
    return '#' if n == 0 else '+' if n > 8 else '.'


w, h = 400, 200
inside, rows = 0, ''
for y in range(h):
    line = ''
    for x in range(w):
        n = escape(-2.0 + 2.5 * x / w, -1.25 + 2.5 * y / h, 100)
        if not n:
            inside += 1
        line += shade(n)
    if y % 40 == 0:
        rows += line + "\n"
print(rows, end='')
print(inside)
