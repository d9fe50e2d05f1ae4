#!/usr/bin/env python3
"""Writes one PNG per layout the image core loads: colour type, bit depth, tRNS, interlace.

Usage: png_cases.py DIR. Files are named ct<type>_d<depth>_t<trns>_i<interlace>.png, 13 x 7 pixels
(odd, so that rows and interlace passes are partial), samples from a fixed pattern, no gAMA; the
tRNS key is the colour of pixel (0, 0)."""
import struct
import sys
import zlib

W, H = 13, 7
CASES = [(0, d, t) for d in (1, 2, 4, 8, 16) for t in (0, 1)] + \
        [(2, d, t) for d in (8, 16) for t in (0, 1)] + \
        [(3, d, t) for d in (1, 2, 4, 8) for t in (0, 1)] + \
        [(4, 8, 0), (4, 16, 0), (6, 8, 0), (6, 16, 0)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def sample(x, y, c, depth, ct):
    top = (1 << depth) - 1
    if ct == 3:
        return (x * 3 + y * 5) % min(top + 1, 6 if depth > 1 else 2)
    return ((x * 37 + y * 101 + c * 59) * 2654435761 >> 7) % (top + 1)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def pack_row(pixels, depth, channels):
    if depth >= 8:
        fmt = "B" if depth == 8 else ">H"
        return b"".join(struct.pack(fmt, v) for p in pixels for v in p)
    bits, n, out = 0, 0, bytearray()
    for p in pixels:
        bits = (bits << depth) | p[0]
        n += depth
        if n == 8:
            out.append(bits)
            bits, n = 0, 0
    if n:
        out.append(bits << (8 - n))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def write(path, ct, depth, trns, interlace):
    ch = CHANNELS[ct]
    img = [[tuple(sample(x, y, c, depth, ct) for c in range(ch)) for x in range(W)] for y in range(H)]
    raw = bytearray()
    if interlace:
        for x0, y0, dx, dy in ADAM7:
            xs = range(x0, W, dx)
            if not len(xs):
                continue
            for y in range(y0, H, dy):
                raw += b"\0" + pack_row([img[y][x] for x in xs], depth, ch)
    else:
        for y in range(H):
            raw += b"\0" + pack_row(img[y], depth, ch)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, depth, ct, 0, 0, interlace))
    if ct == 3:
        n = min(1 << depth, 6 if depth > 1 else 2)
        out += chunk(b"PLTE", bytes(v for i in range(n) for v in ((i * 40) & 255, 255 - i * 30, (i * 77) & 255)))
        if trns:
            out += chunk(b"tRNS", bytes((i * 50) & 255 for i in range(n)))
    elif trns:
        key = img[0][0]
        out += chunk(b"tRNS", b"".join(struct.pack(">H", v) for v in key))
    out += chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")
    open(path, "wb").write(out)


for ct, depth, trns in CASES:
    for interlace in (0, 1):
        write(f"{sys.argv[1]}/ct{ct}_d{depth}_t{trns}_i{interlace}.png", ct, depth, trns, interlace)
