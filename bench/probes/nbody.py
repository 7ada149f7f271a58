# Float arithmetic in small subs: planets moved by their gravity, energy summed before and after.
import math

PI = 3.141592653589793
SOLAR_MASS = 4 * PI * PI
DAYS = 365.24
bodies = [
    [0, 0, 0, 0, 0, 0, SOLAR_MASS],
    [4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
     1.66007664274403694e-03 * DAYS, 7.69901118419740425e-03 * DAYS, -6.90460016972063023e-05 * DAYS,
     9.54791938424326609e-04 * SOLAR_MASS],
    [8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
     -2.76742510726862411e-03 * DAYS, 4.99852801234917238e-03 * DAYS, 2.30417297573763929e-05 * DAYS,
     2.85885980666130812e-04 * SOLAR_MASS],
    [1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
     2.96460137564761618e-03 * DAYS, 2.37847173959480950e-03 * DAYS, -2.96589568540237556e-05 * DAYS,
     4.36624404335156298e-05 * SOLAR_MASS],
    [1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
     2.68067772490389322e-03 * DAYS, 1.62824170038242295e-03 * DAYS, -9.51592254519715870e-05 * DAYS,
     5.15138902046611451e-05 * SOLAR_MASS],
]


def distance2(dx, dy, dz):
    return dx * dx + dy * dy + dz * dz


def pull(a, b, dt):
    dx, dy, dz = a[0] - b[0], a[1] - b[1], a[2] - b[2]
    d2 = distance2(dx, dy, dz)
    mag = dt / (d2 * math.sqrt(d2))
    ma, mb = a[6] * mag, b[6] * mag
    a[3] -= dx * mb; a[4] -= dy * mb; a[5] -= dz * mb
    b[3] += dx * ma; b[4] += dy * ma; b[5] += dz * ma


def drift(b, dt):
    b[0] += dt * b[3]; b[1] += dt * b[4]; b[2] += dt * b[5]


def advance(dt):
    for i in range(len(bodies)):
        for j in range(i + 1, len(bodies)):
            pull(bodies[i], bodies[j], dt)
    for b in bodies:
        drift(b, dt)


def energy():
    e = 0.0
    for i, b in enumerate(bodies):
        e += 0.5 * b[6] * distance2(*b[3:6])
        for o in bodies[i + 1:]:
            e -= b[6] * o[6] / math.sqrt(distance2(b[0] - o[0], b[1] - o[1], b[2] - o[2]))
    return e


px = py = pz = 0
for b in bodies:
    px += b[3] * b[6]; py += b[4] * b[6]; pz += b[5] * b[6]
bodies[0][3:6] = [-px / SOLAR_MASS, -py / SOLAR_MASS, -pz / SOLAR_MASS]
print("%.9f" % energy())
for _ in range(60000):
    advance(0.01)
print("%.9f" % energy())
