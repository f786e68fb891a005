#!/usr/bin/env python3
# A numpy model of the centripetal Catmull-Rom point cache: knots from the
# square root of the distance, the Barry-Goldman pyramid in double precision
# with every level rounded to single precision, values normalised into 0..1
# and scaled back, x clamped to stay within its span.
# Usage: catmull_model.py ITERATIONS POINTS_FILE  (one "x value" a line)
import sys
import numpy as np

f32 = np.float32
iters = int(sys.argv[1])
pts = [tuple(map(float, l.split())) for l in open(sys.argv[2]) if l.strip()]
xs = np.array([p[0] for p in pts], dtype=f32)
vs = np.array([p[1] for p in pts], dtype=f32)
n = len(pts)
minv = min(f32(3.40282347e38), vs.min())
maxv = max(f32(1.17549435e-38), vs.max())
scale = max(f32(maxv - minv), f32(1.0))
inv = f32(f32(1.0) / scale)
S = [(xs[i], f32((vs[i] - minv) * inv)) for i in range(n)]
S = [S[0]] + S + [S[-1]]


def knot(a, b):
    dx = f32(b[0] - a[0])
    dy = f32(b[1] - a[1])
    d2 = f32(f32(dx * dx) + f32(dy * dy))
    if d2 == 0:
        d2 = f32(0.0001)
    return np.sqrt(np.sqrt(np.float64(d2)))


def mix(wa, a, wb, b):
    return (f32(wa * np.float64(a[0]) + wb * np.float64(b[0])), f32(wa * np.float64(a[1]) + wb * np.float64(b[1])))


out = []
for s in range(n - 1):
    P0, P1, P2, P3 = S[s], S[s + 1], S[s + 2], S[s + 3]
    t0 = 0.0
    t1 = t0 + knot(P0, P1)
    t2 = t1 + knot(P1, P2)
    t3 = t2 + knot(P2, P3)
    lower = P1[0]
    for j in range(iters):
        t = j * ((t2 - t1) / iters) + t1
        A1 = mix((t1 - t) / t1, P0, t / t1, P1)
        A2 = mix((t2 - t) / (t2 - t1), P1, (t - t1) / (t2 - t1), P2)
        A3 = mix((t3 - t) / (t3 - t2), P2, (t - t2) / (t3 - t2), P3)
        B1 = mix((t2 - t) / t2, A1, t / t2, A2)
        B2 = mix((t3 - t) / (t3 - t1), A2, (t - t1) / (t3 - t1), A3)
        C = mix((t2 - t) / (t2 - t1), B1, (t - t1) / (t2 - t1), B2)
        x = min(max(C[0], lower), P2[0])
        lower = x
        out.append((x, f32(f32(C[1] * scale) + minv)))
out.append((xs[-1], vs[-1]))
for x, v in out:
    print("%.9g %.9g" % (x, v))
