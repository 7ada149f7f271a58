# Small subs called in nested loops: the spectral norm of an infinite matrix, by power iteration.
import math


def a(i, j):
    return 1.0 / ((i + j) * (i + j + 1) / 2 + i + 1)


def times_a(v, transposed):
    n = len(v)
    out = []
    for i in range(n):
        total = 0.0
        if transposed:
            for j in range(n):
                total += a(j, i) * v[j]
        else:
            for j in range(n):
                total += a(i, j) * v[j]
        out.append(total)
    return out


def times_ata(v):
    return times_a(times_a(v, False), True)


n = 280
u = [1.0] * n
for _ in range(10):
    v = times_ata(u)
    u = times_ata(v)
vbv = vv = 0
for i in range(n):
    vbv += u[i] * v[i]
    vv += v[i] ** 2
print("%.9f" % math.sqrt(vbv / vv))
