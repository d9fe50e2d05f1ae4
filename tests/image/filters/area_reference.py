"""Neighbourhood convolutions of 16-bit BGRA pixels with scipy.ndimage.correlate.

Argument: a file of cases, one a line: width height kernelWidth kernelHeight divisor bias path
weights... (path holds width x height pixels of four little-endian u16, rows from the bottom of the
picture; weights row by row from the top row). For each case one line of width x height x 4
channel values: trunc(sum / divisor + trunc(bias x 65536)) clamped to 0..65535, edges repeated.
"""
import sys

import numpy as np
from scipy import ndimage

with open(sys.argv[1]) as cases:
    for line in cases:
        f = line.split()
        width, height, kw, kh = map(int, f[:4])
        divisor, bias = float(f[4]), float(f[5])
        pixels = np.fromfile(f[6], dtype="<u2").reshape(height, width, 4).astype(np.float64)
        # Rows from the bottom: the kernel turned upside down, so that its extra row of an even
        # height lies below the centre as its extra column lies left of it.
        kernel = np.array(list(map(float, f[7:])), dtype=np.float64).reshape(kh, kw)[::-1]
        out = np.empty_like(pixels)
        for c in range(4):
            out[:, :, c] = ndimage.correlate(pixels[:, :, c], kernel, mode="nearest")
        out = np.clip(np.trunc(out / divisor + np.trunc(bias * 65536)), 0, 65535)
        print(" ".join(str(int(v)) for v in out.ravel()))
