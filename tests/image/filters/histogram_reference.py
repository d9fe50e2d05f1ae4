"""Channel, summed and brightness histograms of bitmap rectangles with numpy.bincount.

Argument: a file of cases, one a line: type width height stride bottomup left top right bottom path
(path holds the bitmap's rows as stored). For each case six lines of counts: red, green, blue,
alpha, summed, brightness; "-" for a histogram the layout does not have.
"""
import sys

import numpy as np

# Bytes per pixel and (shift, width) of red, green, blue, alpha in the little-endian pixel word.
LAYOUTS = {
    25: (2, [(10, 5), (5, 5), (0, 5), (15, 1)]),
    26: (2, [(11, 5), (5, 6), (0, 5), None]),
    27: (3, [(16, 8), (8, 8), (0, 8), None]),
    28: (4, [(16, 8), (8, 8), (0, 8), (24, 8)]),
    29: (4, [(16, 8), (8, 8), (0, 8), (24, 8)]),
    30: (4, [(20, 10), (10, 10), (0, 10), (30, 2)]),
    31: (8, [(32, 16), (16, 16), (0, 16), (48, 16)]),
    33: (4, [(22, 10), (12, 10), (2, 10), (0, 2)]),
}


def case(kind, width, height, stride, bottomup, left, top, right, bottom, path):
    nbytes, fields = LAYOUTS[kind]
    data = np.fromfile(path, dtype=np.uint8).reshape(height, stride)
    if bottomup:
        data = data[::-1]
    area = data[top:bottom, left * nbytes:right * nbytes].reshape(bottom - top, right - left, nbytes)
    words = np.zeros(area.shape[:2], dtype=np.uint64)
    for i in range(nbytes):
        words |= area[:, :, i].astype(np.uint64) << np.uint64(8 * i)
    words = words.ravel()
    values, hists = [], []
    for field in fields:
        if field is None:
            values.append(None)
            hists.append(None)
            continue
        shift, bits = field
        v = (words >> np.uint64(shift)) & np.uint64((1 << bits) - 1)
        values.append(v)
        hists.append(np.bincount(v.astype(np.int64), minlength=1 << bits))
    red, green, blue = hists[:3]
    if kind == 26:
        green = green.reshape(-1, 2).sum(axis=1)
    summed = red + green + blue
    bright = None
    if kind in (28, 29, 31):
        level = (values[0] + values[1] + values[2]) // np.uint64(3)
        bright = np.bincount(level.astype(np.int64), minlength=1 << fields[0][1])
    for h in hists + [summed, bright]:
        print("-" if h is None else " ".join(map(str, h.tolist())))


with open(sys.argv[1]) as cases:
    for line in cases:
        f = line.split()
        case(*map(int, f[:9]), f[9])
