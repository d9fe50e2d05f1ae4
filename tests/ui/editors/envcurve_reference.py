#!/usr/bin/env python3
"""Reference model of the envelope-curve editor, written from the curve formulas alone.

  envcurve_reference.py values        random curves and queries with the expected float32 results
  envcurve_reference.py glyphs R G B  the 8 x 208 marker column of a curve colour (colorsys HSL)

Values: each curve is a line "C n default_bits", n lines "P time value_bits shape", then lines
"Q time limit expected_bits". Float32 arithmetic is emulated by rounding through struct.
"""
import colorsys
import random
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def value_at(points, default, t, limit):
    if not points:
        return default
    i = 0
    while i + 1 < len(points) and points[i + 1][0] <= t:
        i += 1
    if i == len(points) - 1 or points[i + 1][0] == points[i][0]:
        return points[i][1]
    t0, a, shape = points[i]
    t1, b, _ = points[i + 1]
    end = min(t1, limit) if limit >= 0 else t1
    d = float(end - t0)
    x = float(t - t0)
    if limit >= 0 and d <= 0:
        return a  # no length left before the limit: the start value holds
    b_a = f32(b - a)
    a_b = f32(a - b)
    if shape == 0:
        r = a
    elif shape == 2:
        r = a_b / (d * d) * ((d - x) * (d - x)) + b
    elif shape == -2:
        r = b_a / (d * d) * (x * x) + a
    elif shape == 4:
        u = x / d
        r = (u * u * 3 - (u * u + u * u) * u) * b_a + a
    elif shape == -4:
        u = x / d
        p = u * u * 3
        q = (u * u + u * u) * u
        r = (((q - p) + u) * 3 + (p - q)) * b_a + a
    else:
        r = b_a / d * x + a
    return f32(r)


def values():
    rng = random.Random(20240611)
    shapes = [0, 1, 2, -2, 4, -4, 3, 7]
    out = []
    for _ in range(2000):
        n = rng.choice([0, 1, 2, 2, 3, 4, 6])
        default = f32(rng.uniform(-100, 100))
        times = sorted(rng.randrange(0, 100000) for _ in range(n))
        if n > 2 and rng.random() < 0.2:
            times[1] = times[2]  # two points at one time
        if times:
            times[0] = 0
        points = [(tm, f32(rng.uniform(-100, 100)), rng.choice(shapes)) for tm in times]
        out.append("C %d %d" % (n, bits(default)))
        for tm, v, sh in points:
            out.append("P %d %d %d" % (tm, bits(v), sh))
        last = times[-1] if times else 1000
        for _ in range(6):
            t = rng.randrange(-500, last + 500)
            limit = -1 if rng.random() < 0.6 else rng.randrange(0, last + 10)
            out.append("Q %d %d %d" % (t, limit, bits(value_at(points, default, t, limit))))
    print("\n".join(out))


def byte(x):
    return max(0, min(255, int(x * 255)))


def rgb_of(h, l, s):
    r, g, b = colorsys.hls_to_rgb(h, l, s)
    return (byte(r), byte(g), byte(b))


def glyphs(r, g, b):
    h, l, s = colorsys.rgb_to_hls(r / 255.0, g / 255.0, b / 255.0)
    s = min(max(s, 0.2), 0.8)
    l = min(max(l, 0.3), 0.7)
    col = [[rgb_of(h, l, s)] * 8 for _ in range(208)]

    def fill(colour, x0, y0, x1, y1):
        for y in range(y0, y1):
            for x in range(x0, x1):
                col[y][x] = colour

    light = rgb_of(h, l + 0.06, s) if s < 0.8 else rgb_of(h, l + 0.2, s - 0.2)
    for rc in [(0, 0, 1, 208), (0, 0, 2, 8), (0, 16, 2, 24), (0, 0, 8, 2), (0, 8, 8, 9), (0, 16, 8, 18),
               (0, 24, 8, 25)]:
        fill(light, *rc)
    dark = rgb_of(h, l - (0.1 if s < 0.8 else 0.2), s)
    for rc in [(7, 0, 8, 208), (6, 1, 7, 8), (6, 17, 7, 24), (1, 6, 8, 8), (1, 22, 8, 24), (0, 7, 8, 8),
               (0, 15, 8, 16), (0, 23, 8, 24), (0, 31, 8, 32)]:
        fill(dark, *rc)
    fill((255, 255, 0), 2, 18, 6, 22)
    fill((255, 255, 255), 2, 26, 6, 30)
    for row in col:
        print(" ".join("%d %d %d" % px for px in row))


if __name__ == "__main__":
    if sys.argv[1] == "values":
        values()
    else:
        glyphs(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
