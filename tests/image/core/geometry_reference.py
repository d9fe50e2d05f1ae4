#!/usr/bin/env python3
"""Reference values for the double-precision geometry tests, from numpy alone.

in.bin:  int32 nm, nm x 16 float64 matrices (row-major);
         int32 np, then per polygon int32 n, uint32 mask, n x 8 float64 vertices
         (x, y, z, w, s, t, q, linear attribute).
out.bin: nm float64 determinants, nm x 16 float64 inverses (numpy.linalg);
         per polygon int32 count, count x 8 float64 vertices (Sutherland-Hodgman against the
         planes of the clip cube 0 <= x, y, z <= w selected by the mask).
"""
import struct
import sys

import numpy as np

PLANES = [
    (np.array([1.0, 0, 0, 0]), 0x01),
    (np.array([-1.0, 0, 0, 1]), 0x02),
    (np.array([0, 1.0, 0, 0]), 0x04),
    (np.array([0, -1.0, 0, 1]), 0x08),
    (np.array([0, 0, 1.0, 0]), 0x10),
    (np.array([0, 0, -1.0, 1]), 0x20),
]


def cut(a, b, f):
    o = a + (b - a) * f  # x, y, z, w and the linear attribute
    ra, rb = 1.0 / a[6], 1.0 / b[6]
    q = 1.0 / (ra + (rb - ra) * f)
    o[6] = q
    for i in (4, 5):  # s/q and t/q run linearly in screen space
        o[i] = (a[i] * ra + (b[i] * rb - a[i] * ra) * f) * q
    return o


def clip_plane(poly, plane):
    out = []
    n = len(poly)
    for i in range(n):
        cur, nxt = poly[i], poly[(i + 1) % n]
        dc, dn = float(np.dot(plane, cur[:4])), float(np.dot(plane, nxt[:4]))
        if dc >= 0:
            out.append(cur.copy())
        if (dc >= 0) != (dn >= 0):
            out.append(cut(cur, nxt, dc / (dc - dn)))
    return out


def clip(poly, mask):
    for plane, bit in PLANES:
        if mask & bit:
            poly = clip_plane(poly, plane)
            if len(poly) < 3:
                break
    return poly


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0
    (nm,) = struct.unpack_from("<i", data, pos)
    pos += 4
    mats = np.frombuffer(data, "<f8", nm * 16, pos).reshape(nm, 4, 4)
    pos += nm * 16 * 8
    out = bytearray()
    out += np.linalg.det(mats).astype("<f8").tobytes()
    out += np.linalg.inv(mats).astype("<f8").tobytes()
    (npoly,) = struct.unpack_from("<i", data, pos)
    pos += 4
    for _ in range(npoly):
        n, mask = struct.unpack_from("<iI", data, pos)
        pos += 8
        verts = np.frombuffer(data, "<f8", n * 8, pos).reshape(n, 8)
        pos += n * 64
        res = clip([v.copy() for v in verts], mask)
        out += struct.pack("<i", len(res))
        for v in res:
            out += np.asarray(v, "<f8").tobytes()
    open(sys.argv[2], "wb").write(bytes(out))


if __name__ == "__main__":
    main()
