#!/usr/bin/env python3
"""An independent model of the particle simulation, written from the
description of particle types, emitters, systems and the step update and of
the runner's random generator. It runs the scenario of
ParticleModel_test.cpp and compares it, update by update and particle by
particle, with the dump the runner's code wrote.

usage: particle_model.py DUMP   (exit 0: the runs agree; 1: they differ)
"""
import math
import struct
import sys


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- the generator ----------------------------------------------------------
M = 0xFFFFFFFF


class Rng:
    def __init__(self, seed):
        x = seed & M
        self.st = []
        for _ in range(16):
            x = (x * 214013 + 2531011) & M
            x >>= 16
            self.st.append(x)
        self.i = 0

    def next(self):
        st, i = self.st, self.i
        a = st[i]
        c = st[(i + 13) & 15]
        b = (a ^ c ^ (a << 16) ^ (c << 15)) & M
        c = st[(i + 9) & 15]
        c ^= c >> 11
        z = (b ^ c) & M
        st[i] = z
        d = (z ^ ((z << 5) & 0xDA442D20)) & M
        i = (i + 15) & 15
        self.i = i
        a = st[i]
        st[i] = (a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28)) & M
        return st[i]

    def real(self, x=1.0):
        r = self.next() * (1.0 / 4294967296.0)
        return r if x == 1.0 else r * x

    def int(self, n):
        m = abs(n)
        r = self.next()
        return 0 if m == 0 else r % m


R = None


# ---- colours ---------------------------------------------------------------
def merge(a, b, t):
    out = 0
    for sh in (0, 8, 16):
        ca, cb = (a >> sh) & 255, (b >> sh) & 255
        x = float(round(ca * (1.0 - t) + cb * t))
        x = min(255.0, max(0.0, x))
        out |= int(x) << sh
    return out


# ---- types -----------------------------------------------------------------
class Type:
    def __init__(self, **kw):
        self.size = (1.0, 1.0, 1.0, 1.0)
        self.size_incr = (0.0, 0.0)
        self.life = (100, 100)
        self.death = (0, 0)  # type, number
        self.step = (0, 0)
        self.speed = (0.0, 0.0, 0.0, 0.0)
        self.dir = (0.0, 0.0, 0.0, 0.0)
        self.grav = (0.0, 270.0)
        self.ang = (0.0, 0.0, 0.0, 0.0)
        self.mode = 0
        self.colour = [0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 0]
        self.alpha = (1.0, 1.0, 1.0)
        for k, v in kw.items():
            setattr(self, k, v)


def in_range(a, b):
    if b - a > 0:
        return f32(a + (b - a) * R.real(1))
    return a


class Particle:
    __slots__ = ("alive", "type", "age", "life", "x", "y", "speed", "dir", "ang", "colour", "alpha",
                 "sx", "sy", "seed")


def update_colour(p):
    t = TYPES[p.type]
    w = t.colour
    if p.age < 1 or p.life < 1:
        if t.mode in (0, 1, 2):
            p.colour = w[0]
        elif t.mode == 3:
            c = []
            for i in range(3):
                lo, hi = float(w[2 * i]), float(w[2 * i + 1])
                v = lo + (hi - lo) * R.real(1) if hi - lo > 0 else lo
                c.append(int(f32(v)))
            p.colour = (c[0] & 255) | (c[1] & 255) << 8 | (c[2] & 255) << 16
        elif t.mode == 5:
            p.colour = merge(w[0], w[1], R.real(1))
        return
    if t.mode == 1:
        p.colour = merge(w[0], w[1], min(1.0, p.age / p.life))
    elif t.mode == 2:
        k = min(2.0, 2.0 * p.age / p.life)
        p.colour = merge(w[0], w[1], k) if k < 1 else merge(w[1], w[2], k - 1)


def create(type_index, x, y):
    t = TYPES[type_index]
    p = Particle()
    p.alive, p.type, p.x, p.y = True, type_index, x, y
    p.speed = in_range(t.speed[0], t.speed[1])
    p.dir = in_range(t.dir[0], t.dir[1])
    p.ang = in_range(t.ang[0], t.ang[1])
    p.life = int(in_range(float(t.life[0]), float(t.life[1])))
    p.age = 0
    update_colour(p)
    p.alpha = t.alpha[0]
    r = R.real(1)
    p.sx = f32(t.size[0] + (t.size[1] - t.size[0]) * r)
    p.sy = f32(t.size[2] + (t.size[3] - t.size[2]) * r)
    p.seed = R.int(100000)
    return p


# ---- emitters --------------------------------------------------------------
class Emitter:
    def __init__(self):
        self.parts = []
        self.exists, self.draining, self.enabled = True, False, True
        self.mode, self.number, self.relative = -1, 0.0, False
        self.delay = [0.0, 0.0, 0.0, 1]  # min, max, remaining, unit
        self.interval = [0.0, 0.0, 0.0, 1]
        self.region = (0.0, 0.0, 0.0, 0.0)
        self.dist, self.shape, self.type = 0, 0, 0


def draw_remaining(a, b, unit):
    lo = min(a, b)
    rng = max(a, b) - lo
    if not rng > 0:
        return lo
    if unit == 1:
        whole = math.trunc(rng)
        if whole < 1:
            return lo
        return lo + R.int(whole)
    return lo + R.real(rng)


F6 = f32(0.16666667)


def random_in_range(dist, mn, mx):
    d = f32(mx - mn)
    if not d > 0:
        return mn
    if dist in (1, 2):
        while True:
            e = f32((R.real(1) - 0.5) * 6)
            if math.exp(-0.5 * e * e) > R.real(1):
                break
        if dist == 1:
            return f32(mn + f32(f32(d * f32(e + 3)) * F6))
        f = f32(6 + e) if e < 0 else e
        return f32(mn + f32(f32(d * f) * F6))
    return f32(mn + d * R.real(1))


def in_circle(u, v):
    du, dv = f32(u - 0.5), f32(v - 0.5)
    return f32(f32(du * du) + f32(dv * dv)) <= 0.25


def in_diamond(u, v):
    return f32(abs(f32(u - 0.5)) + abs(f32(v - 0.5))) <= 0.5


def spawn(em, shape, dist, type_index, x, y, w, h, number):
    if em.relative:
        number = f32(f32(f32(w * h) * number) * f32(0.00003))
    if number < 0:
        k = -math.trunc(number)
        if not k >= 1:
            return
        if R.int(int(k)) != 0:
            return
        number = 1.0
    if not number > 0:
        return
    n = int(number)
    frac = number - n
    if frac > 0 and frac >= R.real(1):
        n += 1
    for _ in range(n):
        if dist == 2 and shape != 3:
            while True:
                a = random_in_range(2, 0.0, 1.0)
                b = random_in_range(2, 0.0, 1.0)
                r1, r2 = R.real(1), R.real(1)
                u, v = (f32(r2), b) if r1 < 0.5 else (a, f32(r2))
                if shape == 1:
                    if in_circle(u, v):
                        break
                elif shape == 2:
                    if in_diamond(u, v):
                        break
                else:
                    break
        elif shape == 1:
            while True:
                u = random_in_range(dist, 0.0, 1.0)
                v = random_in_range(dist, 0.0, 1.0)
                if in_circle(u, v):
                    break
        else:
            while True:
                u = random_in_range(dist, 0.0, 1.0)
                v = random_in_range(dist, 0.0, 1.0)
                if shape != 2 or in_diamond(u, v):
                    break
        if shape == 3:
            v = u
        px = f32(f32(x + f32(u * w)) + f32(v * 0.0))
        py = f32(f32(y + f32(u * 0.0)) + f32(v * h))
        em.parts.append(create(type_index, px, py))


def spawn_count(n):
    if n >= 0:
        return n
    return 1 if int(-float(n) * R.real(1)) == 0 else 0


def wave(phase, period, div):
    a = (phase % period) / div
    return (4 - a if a > 2 else a) - 1


PI = f32(3.1415927)


def update(emitters):
    for em in emitters:
        if not em.enabled or (not em.exists and not em.draining):
            continue
        parts = em.parts
        j = 0
        while j < len(parts):
            p = parts[j]
            t = TYPES.get(p.type)
            p.age += 1
            if p.age >= p.life:
                p.alive = False
                n = spawn_count(t.death[1])
                for _ in range(n):
                    parts.append(create(t.death[0], p.x, p.y))
            if p.alive:
                n = spawn_count(t.step[1])
                for _ in range(n):
                    parts.append(create(t.step[0], p.x, p.y))
            j += 1
        em.parts = [p for p in parts if p.alive]
        for p in em.parts:
            t = TYPES[p.type]
            p.speed = max(0.0, f32(p.speed + t.speed[2]))
            p.dir = f32(p.dir + t.dir[2])
            p.ang = f32(p.ang + t.ang[2])
            G = t.grav[0]
            if G != 0:
                d = p.dir * PI / 180
                g = t.grav[1] * PI / 180
                X = math.cos(g) * G + math.cos(d) * p.speed
                Y = -math.sin(g) * G - math.sin(d) * p.speed
                if X == 0:
                    p.dir = 270.0 if Y > 0 else 90.0
                else:
                    th = math.atan2(Y, X) * 180 / PI
                    p.dir = 360 - th if th > 0 else -th
                p.dir = f32(p.dir - 360 * math.floor(p.dir / 360))
                p.speed = f32(math.sqrt(X * X + Y * Y))
            w1 = wave(p.age + 3 * p.seed, 24, 6)
            w2 = wave(p.age + 4 * p.seed, 20, 5)
            md = (p.dir + w1 * t.dir[3]) * PI / 180
            ms = p.speed + w2 * t.speed[3]
            p.x = f32(p.x + math.cos(md) * ms)
            p.y = f32(p.y - math.sin(md) * ms)
        for p in em.parts:
            t = TYPES[p.type]
            p.sx = max(0.0, f32(p.sx + t.size_incr[0]))
            p.sy = max(0.0, f32(p.sy + t.size_incr[1]))
            update_colour(p)
            k = 1.0 if p.life <= 0 else 2.0 * p.age / p.life
            a1, a2, a3 = t.alpha
            p.alpha = (1 - k) * a1 + k * a2 if k < 1 else (2 - k) * a2 + (k - 1) * a3
        delay_only = False
        if em.delay[2] > 0:
            delay_only = True
            em.delay[2] -= 1
            if em.delay[2] <= 0:
                emit(em)
        elif em.mode != 1:
            em.interval[2] -= 1
            if em.interval[2] <= 0:
                emit(em)
                em.interval[2] = draw_remaining(em.interval[0], em.interval[1], em.interval[3])
        if not delay_only and not em.parts:
            em.draining = False


def emit(em):
    if not em.exists or not em.enabled:
        return
    x0, x1, y0, y1 = em.region
    spawn(em, em.shape, em.dist, em.type, x0, y0, f32(x1 - x0), f32(y1 - y0), em.number)


# ---- the scenario (mirrored in ParticleModel_test.cpp) ----------------------
TYPES = {}
UPDATES = 40


def scenario():
    global R
    R = Rng(12345)
    TYPES[0] = Type(life=(8, 12), speed=(2.0, 4.0, f32(-0.05), 0.5), dir=(0.0, 360.0, 0.0, 10.0),
                    grav=(f32(0.2), 270.0), size=(0.5, 1.0, 0.5, 1.0), size_incr=(f32(0.01), f32(0.01)),
                    mode=1, colour=[0x0000FF, 0xFF0000, 0xFFFFFF, 0, 0, 0], alpha=(1.0, 0.5, 0.0),
                    step=(1, -3), death=(1, 2))
    TYPES[1] = Type(life=(3, 5), speed=(1.0, 1.0, 0.0, 0.0), dir=(90.0, 90.0, 5.0, 0.0),
                    size=(f32(0.2), f32(0.2), f32(0.2), f32(0.2)), mode=3,
                    colour=[10, 200, 20, 40, 0, 255], alpha=(1.0, 0.5, 0.0))
    ems = [Emitter(), Emitter(), Emitter()]
    ems[0].region, ems[0].type, ems[0].number = (10.0, 50.0, 20.0, 40.0), 0, 1.5
    ems[1].region, ems[1].shape, ems[1].dist = (100.0, 140.0, 100.0, 120.0), 1, 1
    ems[1].type, ems[1].number = 0, 2.0
    ems[1].delay = [3.0, 3.0, draw_remaining(3.0, 3.0, 1), 1]
    ems[2].region, ems[2].shape, ems[2].dist = (200.0, 260.0, 50.0, 90.0), 2, 2
    ems[2].type, ems[2].number = 1, -2.0
    ems[2].interval = [1.0, 4.0, draw_remaining(1.0, 4.0, 1), 1]
    # A burst of 5 of type 1 into emitter 1 before the first update.
    e = ems[1]
    x0, x1, y0, y1 = e.region
    spawn(e, e.shape, e.dist, 1, x0, y0, f32(x1 - x0), f32(y1 - y0), 5.0)
    out = [dump(ems)]
    for _ in range(UPDATES):
        update(ems)
        out.append(dump(ems))
    return out


def dump(ems):
    rows = []
    for e in ems:
        rows.append([(p.age, p.life, p.x, p.y, p.speed, p.dir, p.sx, p.sy, p.colour, p.alpha) for p in e.parts])
    return rows


def read_dump(path):
    frames = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "U":
                frames.append([])
            elif w[0] == "E":
                frames[-1].append([])
            elif w[0] == "P":
                v = w[1:]
                frames[-1][-1].append((int(v[0]), int(v[1]), float(v[2]), float(v[3]), float(v[4]), float(v[5]),
                                       float(v[6]), float(v[7]), int(v[8]), float(v[9])))
    return frames


def close(a, b, tol):
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


def angle_close(a, b, tol):
    d = (a - b) % 360.0
    return min(d, 360.0 - d) <= tol


def main():
    ours = scenario()
    theirs = read_dump(sys.argv[1])
    if len(ours) != len(theirs):
        print("update count: model %d, runner %d" % (len(ours), len(theirs)))
        return 1
    names = ("age", "life", "x", "y", "speed", "direction", "size x", "size y", "colour", "alpha")
    total = 0
    for u, (fa, fb) in enumerate(zip(ours, theirs)):
        for e, (ea, eb) in enumerate(zip(fa, fb)):
            if len(ea) != len(eb):
                print("update %d emitter %d: model %d particles, runner %d" % (u, e, len(ea), len(eb)))
                return 1
            for k, (pa, pb) in enumerate(zip(ea, eb)):
                total += 1
                for i, n in enumerate(names):
                    if i in (0, 1, 8):
                        ok = pa[i] == pb[i]
                    elif i == 5:
                        ok = angle_close(pa[i], pb[i], 1e-3)
                    else:
                        ok = close(pa[i], pb[i], 1e-3)
                    if not ok:
                        print("update %d emitter %d particle %d: %s model %r runner %r" % (u, e, k, n, pa[i], pb[i]))
                        return 1
    print("agree: %d updates, %d particle states" % (len(ours), total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
