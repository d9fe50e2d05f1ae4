"""Which source pixel the mesh warp puts on every destination pixel, worked out in Python.

Arguments: W H w h (destination and source rectangles). Standard input: count0 count1, then
count0 x count1 pairs "x y" (point(i, j), i the group, j the pair). Nearest fetches: a pass takes
the source pixel at the floor of its position, held inside the rectangle.

Prints H lines (destination rows upward from the rectangle's bottom), each with W entries: "u,v"
for the source pixel a destination pixel shows, "z" for a pixel of the cleared intermediate that
the horizontal pass left, "k" for a pixel the vertical pass leaves as it was.
"""
import sys

import numpy as np

F = np.float32


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def ceil_px(v):
    return -((-v) // 16384)


def curve_pos(pts, count0, count1, c, t, scale, columns):
    """Scale times the Catmull-Rom value of a column curve (x) or row curve (y) at t."""
    m = count0 if columns else count1
    curves = count1 if columns else count0
    if m - 1 < 1:
        return 0
    pad = F(c) / F(curves - 1) if curves >= 2 else F(0)
    vals = [pts[i][c][0] if columns else pts[c][i][1] for i in range(m)]
    e = [pad] + vals + [pad]
    u = F(t)
    u = F(1) if u > F(1) else (u if u > F(0) else F(0))
    p = F(m - 1) * u
    s = min(int(p), m - 2)
    f = p - F(s)
    p0, p1, p2, p3 = e[s], e[s + 1], e[s + 2], e[s + 3]
    v = (((F(1.5) * p1 - F(0.5) * p0 - F(1.5) * p2 + F(0.5) * p3) * f
          + (p0 - F(2.5) * p1 + F(2) * p2 - F(0.5) * p3)) * f
         + (F(0.5) * p2 - F(0.5) * p0)) * f + p1
    r = F(scale) * v
    return int(round(float(r)))


def line(pts, count0, count1, t0, t1, length, src_length, step, columns):
    """Source index (along the line) of each destination pixel of one line, None if unwritten."""
    curves = count1 if columns else count0
    out = [None] * length
    scale = length * 16384
    for k in range(curves - 1):
        a = trunc_div(curve_pos(pts, count0, count1, k, t0, scale, columns)
                      + curve_pos(pts, count0, count1, k, t1, scale, columns), 2)
        b = trunc_div(curve_pos(pts, count0, count1, k + 1, t0, scale, columns)
                      + curve_pos(pts, count0, count1, k + 1, t1, scale, columns), 2)
        sa = ceil_px(a)
        n = ceil_px(b) - sa
        if n <= 0:
            continue
        span = length / (curves - 1) * step
        src0 = round(k * step * length / (curves - 1))
        q = round(span * 16384 / (b - a))
        x0 = round((sa - a * 2.0 ** -14) * q) + src0
        for j in range(n):
            d = sa + j
            if 0 <= d < length:
                pos = x0 + j * q
                idx = 0 if pos < 0 else trunc_div(pos, 16384)
                out[d] = min(idx, src_length - 1)
    return out


def main():
    W, H, w, h = (int(v) for v in sys.argv[1:5])
    data = sys.stdin.read().split()
    count0, count1 = int(data[0]), int(data[1])
    vals = [F(float(v)) for v in data[2:]]
    pts = [[(vals[(i * count1 + j) * 2], vals[(i * count1 + j) * 2 + 1]) for j in range(count1)]
           for i in range(count0)]
    scaled = W != w or H != h
    xstep = (w - 1) * 16384 // (W - 1) if scaled and W > 1 else ((w - 1) * 16384 if scaled else 16384)
    ystep = (h - 1) * 16384 // (H - 1) if scaled and H > 1 else ((h - 1) * 16384 if scaled else 16384)

    # Horizontal pass: intermediate[r][X] = (u, v) or None.
    inter = []
    for r in range(H):
        y = r * ystep
        sy = min(y >> 14, h - 1)
        cols = line(pts, count0, count1, y * 2.0 ** -14 / H, (y + ystep) * 2.0 ** -14 / H, W, w, xstep, True)
        inter.append([None if u is None else (u, sy) for u in cols])
    # Vertical pass over the intermediate (the destination's size: unscaled).
    rows = [['k'] * W for _ in range(H)]
    for c in range(W):
        x = c * 16384
        ys = line(pts, count0, count1, x * 2.0 ** -14 / W, (x + 16384) * 2.0 ** -14 / W, H, H, 16384, False)
        for Y, yi in enumerate(ys):
            if yi is not None:
                v = inter[yi][c]
                rows[Y][c] = 'z' if v is None else '%d,%d' % v
    print('\n'.join(' '.join(r) for r in rows))


if __name__ == '__main__':
    main()
