#!/usr/bin/env python3
"""Reference results for the blur tests, from scipy.ndimage.

Arguments: the width, the height and a seed, then one or more operations:
  correlate:w0,..,w8   the 3 x 3 correlation sums of each channel, neighbours outside the image
                       replaced by the nearest edge pixel (scipy.ndimage.correlate, mode 'nearest')
  gaussian:sigma       the sampled, normalised Gaussian of each channel in double precision, taps out
                       to round(4 sigma), edges replicated (scipy.ndimage.gaussian_filter, mode
                       'nearest')
The image is height x width pixels of four random bytes (numpy's default generator with the
seed). Output: line "I" with the image's bytes in memory order, then for each operation a line
"O" with its results in the same order (integers for correlate, floats printed with repr for
gaussian).
"""
import sys

import numpy as np

width, height, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
image = np.random.default_rng(seed).integers(0, 256, size=(height, width, 4), dtype=np.uint8)
print("I", " ".join(str(v) for v in image.ravel()))

for op in sys.argv[4:]:
    name, _, arg = op.partition(":")
    if name == "correlate":
        from scipy import ndimage

        weights = np.array([int(v) for v in arg.split(",")], dtype=np.int64).reshape(3, 3)
        out = np.empty((height, width, 4), dtype=np.int64)
        for c in range(4):
            out[:, :, c] = ndimage.correlate(image[:, :, c].astype(np.int64), weights, mode="nearest")
        print("O", " ".join(str(v) for v in out.ravel()))
    elif name == "gaussian":
        from scipy import ndimage

        sigma = float(arg)
        out = np.empty((height, width, 4), dtype=np.float64)
        for c in range(4):
            out[:, :, c] = ndimage.gaussian_filter(image[:, :, c].astype(np.float64), sigma,
                                                   mode="nearest", truncate=4.0)
        print("O", " ".join(repr(float(v)) for v in out.ravel()))
    else:
        sys.exit("unknown operation " + op)
