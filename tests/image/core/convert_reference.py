#!/usr/bin/python3
"""The fast row bodies of the format conversion engine as numpy formulas, written from the rules
(not from the code): float RGBA to BGRA 8-bit, BGR 8-bit and 10-10-10-2 (plain and dithered),
BGRA 8-bit and BGR 8-bit to float, BGR to BGRA and BGRA to BGR.

Usage: convert_reference.py IN OUT. IN holds, little-endian: W, H (u32); W * H * 4 float32 (the
float source, B, G, R, A, rows from the bottom one); W * H * 4 bytes (a BGRA source); W * H * 3
bytes (a BGR source). OUT receives, in this order: float to BGRA plain and dithered (W * H * 4
bytes each), float to BGR plain and dithered (W * H * 3 each), float to 10-10-10-2 plain and
dithered (W * H u32 each), BGRA to float and BGR to float (W * H * 4 float32 each), BGR to BGRA
(W * H * 4 bytes) and BGRA to BGR (W * H * 3 bytes).
"""
import sys

import numpy as np

F32 = np.float32
BAYER = np.array([[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]], dtype=F32) / F32(4080)


def plain(v, top):
    """trunc(v * top in double), limited to 0..top; NaN 0."""
    s = v.astype(np.float64) * top
    out = np.zeros(s.shape, dtype=np.int64)
    ok = s > 0
    out[ok] = np.minimum(np.trunc(s[ok]), top).astype(np.int64)
    return out


def dithered(v, d, top):
    """w = v + d in single precision: below 0 (NaN) 0, above 1 top, else trunc(w * top) in single."""
    w = (v + d).astype(F32)
    out = np.zeros(w.shape, dtype=np.int64)
    mid = (w >= 0) & (w <= 1)
    out[mid] = np.trunc((w[mid] * F32(top)).astype(F32)).astype(np.int64)
    out[w > 1] = top
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    w, h = np.frombuffer(data[:8], dtype="<u4")
    n = int(w) * int(h)
    at = 8
    fl = np.frombuffer(data[at:at + 16 * n], dtype="<f4").reshape(int(h), int(w), 4)
    at += 16 * n
    bgra = np.frombuffer(data[at:at + 4 * n], dtype=np.uint8).reshape(int(h), int(w), 4)
    at += 4 * n
    bgr = np.frombuffer(data[at:at + 3 * n], dtype=np.uint8).reshape(int(h), int(w), 3)

    rows = np.arange(int(h))[:, None] & 3
    cols = np.arange(int(w))[None, :] & 3
    d = BAYER[rows, cols][:, :, None]
    half = F32(0.0019607844)
    out = []
    with np.errstate(invalid="ignore", over="ignore"):
        out.append(plain(fl, 255).astype(np.uint8))
        out.append(dithered(fl, d, 255).astype(np.uint8))
        out.append(dithered(fl[:, :, :3], half, 255).astype(np.uint8))
        out.append(dithered(fl[:, :, :3], d, 255).astype(np.uint8))
        for colour, alpha in ((plain(fl[:, :, :3], 1023), plain(fl[:, :, 3], 3)),
                              (dithered(fl[:, :, :3], d, 1023), dithered(fl[:, :, 3], d[:, :, 0], 3))):
            word = (alpha.astype(np.uint32) << 30) | (colour[:, :, 2].astype(np.uint32) << 20) | \
                   (colour[:, :, 1].astype(np.uint32) << 10) | colour[:, :, 0].astype(np.uint32)
            out.append(word.astype("<u4"))
    step = F32(1) / F32(255)
    out.append((bgra.astype(F32) * step).astype("<f4"))
    rgbf = np.ones((int(h), int(w), 4), dtype=F32)
    rgbf[:, :, :3] = bgr.astype(F32) * step
    out.append(rgbf.astype("<f4"))
    four = np.full((int(h), int(w), 4), 255, dtype=np.uint8)
    four[:, :, :3] = bgr
    out.append(four)
    out.append(np.ascontiguousarray(bgra[:, :, :3]))
    with open(sys.argv[2], "wb") as f:
        for a in out:
            f.write(np.ascontiguousarray(a).tobytes())


if __name__ == "__main__":
    main()
