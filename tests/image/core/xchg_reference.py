#!/usr/bin/python3
"""The pixel layouts of the exchange as numpy arrays: what the readers of every type (16..33)
give as 16-bit intermediate pixels, and what the writers store for 16-bit intermediates, plus the
8-bit shortcut of types 24, 27, 28, 29.

Usage: xchg_reference.py IN OUT. IN holds, little-endian: N (u32); a colour table of 256 entries
(B, G, R, reserved); an inverse colour map of 32768 bytes; N * 16 random bytes (the source pixels
of every type but the float ones, each type taking what it needs from the start); N * 4 float32
(the float sources); N * 4 u16 (B, G, R, A intermediates for the writers). OUT receives, for each
type 16..33: the variant-0 and variant-1 reads (N * 4 u16 each), then the single-pixel and
four-pixel writes (the packed rows); then for types 24, 27, 28, 29 the 8-bit read (N * 4 bytes)
and the 8-bit write.
"""
import sys

import numpy as np

BITS = {16: 1, 17: 1, 18: 2, 19: 4, 20: 8, 21: 16, 22: 32, 23: 4, 24: 8, 25: 16, 26: 16, 27: 24,
        28: 32, 29: 32, 30: 32, 31: 64, 32: 128, 33: 32}
U16 = np.uint16


def packed(raw, n, bits):
    """n values of `bits` bits, most significant first."""
    b = np.unpackbits(raw[: n * bits // 8]).reshape(n, bits).astype(np.uint32)
    return (b << np.arange(bits - 1, -1, -1, dtype=np.uint32)).sum(axis=1).astype(np.uint32)


def unpacked(values, bits):
    """The inverse of packed: values of `bits` bits as a byte row."""
    v = values.astype(np.uint32)
    b = ((v[:, None] >> np.arange(bits - 1, -1, -1, dtype=np.uint32)) & 1).astype(np.uint8)
    return np.packbits(b.reshape(-1))


def float16(v):
    v = v.astype(np.float32)
    out = np.zeros(v.shape, np.uint32)
    with np.errstate(invalid="ignore", over="ignore"):
        inside = (v >= 0) & (v <= 1)
        out[v > 1] = 65535
        out[inside] = np.trunc(v[inside] * np.float32(65535) + np.float32(0.5)).astype(np.uint32)
    return out


def read16(t, raw, floats, pal, n, exact):
    widen = (lambda v: v.astype(np.uint32) * 257) if exact else (lambda v: v.astype(np.uint32) << 8)
    opaque = np.full(n, 65535, np.uint32)
    if t in (16, 17, 18, 19):
        bits = BITS[t]
        g = packed(raw, n, bits) * 65535 // ((1 << bits) - 1)
        return g, g, g, opaque
    if t == 20:
        g = widen(raw[:n])
        return g, g, g, opaque
    if t == 21:
        g = raw[: 2 * n].view("<u2").astype(np.uint32)
        return g, g, g, opaque
    if t == 22:
        g = float16(floats[:n])
        return g, g, g, opaque
    if t in (23, 24):
        idx = packed(raw, n, 4) if t == 23 else raw[:n].astype(np.uint32)
        e = pal[idx].astype(np.uint32)
        return e[:, 0] << 8, e[:, 1] << 8, e[:, 2] << 8, opaque
    if t in (25, 26):
        w = raw[: 2 * n].view("<u2").astype(np.uint32)
        if t == 25:
            return (w & 31) << 11, ((w >> 5) & 31) << 11, ((w >> 10) & 31) << 11, opaque
        return (w & 31) << 11, ((w >> 5) & 63) << 10, (w >> 11) << 11, opaque
    if t == 27:
        p = raw[: 3 * n].reshape(n, 3)
        return widen(p[:, 0]), widen(p[:, 1]), widen(p[:, 2]), opaque
    if t in (28, 29):
        p = raw[: 4 * n].reshape(n, 4)
        return widen(p[:, 0]), widen(p[:, 1]), widen(p[:, 2]), widen(p[:, 3])
    levels2 = np.array([0, 21845, 43690, 65535], np.uint32)
    if t == 30:
        d = raw[: 4 * n].view("<u4").astype(np.uint32)
        return (d & 1023) << 6, ((d >> 10) & 1023) << 6, ((d >> 20) & 1023) << 6, levels2[d >> 30]
    if t == 33:
        d = raw[: 4 * n].view("<u4").astype(np.uint32)
        return ((d >> 2) & 1023) << 6, ((d >> 12) & 1023) << 6, (d >> 22) << 6, levels2[d & 3]
    if t == 31:
        w = raw[: 8 * n].view("<u2").reshape(n, 4).astype(np.uint32)
        return w[:, 0], w[:, 1], w[:, 2], w[:, 3]
    if t == 32:
        f = floats.reshape(n, 4)
        return float16(f[:, 0]), float16(f[:, 1]), float16(f[:, 2]), float16(f[:, 3])
    raise ValueError(t)


def write16(t, px, inv, four):
    b, g, r, a = (px[:, i].astype(np.uint32) for i in range(4))
    s = b + g + r
    m = s // 3
    if t in (16, 17):
        bit = (m >= 32768) if four else (s >= 98303)
        return unpacked(bit.astype(np.uint32), 1)
    if t == 18:
        return unpacked(m >> 14, 2)
    if t == 19:
        return unpacked(m >> 12, 4)
    if t == 20:
        return (s // 768).astype(np.uint8)
    if t == 21:
        return m.astype("<u2").view(np.uint8)
    if t == 22:
        return (m.astype(np.float32) * np.float32(1.5259022e-5)).astype("<f4").view(np.uint8)
    if t in (23, 24):
        idx = inv[(r >> 11) * 1024 + (g >> 11) * 32 + (b >> 11)]
        return unpacked(idx & 15, 4) if t == 23 else idx.astype(np.uint8)
    if t == 25:
        return ((r >> 11) << 10 | (g >> 11) << 5 | (b >> 11)).astype("<u2").view(np.uint8)
    if t == 26:
        return ((r >> 11) << 11 | (g >> 10) << 5 | (b >> 11)).astype("<u2").view(np.uint8)
    if t == 27:
        return np.stack([b >> 8, g >> 8, r >> 8], axis=1).astype(np.uint8).reshape(-1)
    if t in (28, 29):
        return np.stack([b >> 8, g >> 8, r >> 8, a >> 8], axis=1).astype(np.uint8).reshape(-1)
    if t == 30:
        return ((r >> 6) << 20 | (g >> 6) << 10 | (b >> 6) | (a >> 14) << 30).astype("<u4").view(np.uint8)
    if t == 33:
        return ((r >> 6) << 22 | (g >> 6) << 12 | (b >> 6) << 2 | (a >> 14)).astype("<u4").view(np.uint8)
    if t == 31:
        return px.astype("<u2").reshape(-1).view(np.uint8)
    if t == 32:
        return (px.astype(np.float32) * np.float32(1.5259022e-5)).astype("<f4").reshape(-1).view(np.uint8)
    raise ValueError(t)


def main():
    data = np.fromfile(sys.argv[1], np.uint8)
    n = int(data[:4].view("<u4")[0])
    at = 4
    pal = data[at : at + 1024].reshape(256, 4)
    at += 1024
    inv = data[at : at + 32768].astype(np.uint32)
    at += 32768
    raw = data[at : at + 16 * n]
    at += 16 * n
    floats = data[at : at + 16 * n].view("<f4")
    at += 16 * n
    px = data[at : at + 8 * n].view("<u2").reshape(n, 4)
    out = []
    for t in range(16, 34):
        for exact in (False, True):
            out.append(np.stack(read16(t, raw, floats, pal, n, exact), axis=1).astype("<u2").view(np.uint8).reshape(-1))
        out.append(write16(t, px, inv, False))
        out.append(write16(t, px, inv, True))
    px8 = raw[: 4 * n].reshape(n, 4).astype(np.uint32)
    for t in (24, 27, 28, 29):
        if t == 24:
            e = pal[raw[:n]]
            read = np.stack([e[:, 0], e[:, 1], e[:, 2], np.full(n, 255)], axis=1)
        elif t == 27:
            p = raw[: 3 * n].reshape(n, 3)
            read = np.stack([p[:, 0], p[:, 1], p[:, 2], np.full(n, 255)], axis=1)
        else:
            read = raw[: 4 * n].reshape(n, 4)
        out.append(read.astype(np.uint8).reshape(-1))
        b, g, r, a = (px8[:, i] for i in range(4))
        if t == 24:
            out.append(inv[(r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3)].astype(np.uint8))
        elif t == 27:
            out.append(np.stack([b, g, r], axis=1).astype(np.uint8).reshape(-1))
        else:
            out.append(px8.astype(np.uint8).reshape(-1))
    np.concatenate(out).tofile(sys.argv[2])


if __name__ == "__main__":
    main()
