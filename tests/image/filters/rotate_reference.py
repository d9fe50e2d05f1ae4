"""Source pixels of the perspective rotation, worked out independently in Python.

Arguments: W H dcx dcy scx scy px py angle tiltH tiltV scaleX scaleY pixelAspect (the angles and
scales as the 32-bit floats the record holds). Prints one line per destination row (y from 0, the
bottom row), each holding "ui vi" for every pixel from x = 0: the integer source pixel that the
perspective divide gives, rounded toward minus infinity.
"""
import math
import struct
import sys

def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def trunc(v):
    return int(math.trunc(v))


def main():
    a = sys.argv[1:]
    W, H, dcx, dcy, scx, scy, px, py = (int(v) for v in a[:8])
    angle, tilt_h, tilt_v, scale_x, scale_y, aspect = (f32(float(v)) for v in a[8:14])

    sx = f32(scale_x * aspect)  # the double product of two floats is exact; one rounding to float
    sx = sx if sx > f32(0.001) else 0.001
    sy = scale_y if scale_y > f32(0.001) else 0.001
    c, s = math.cos(angle), math.sin(angle)

    def held(v):
        return 0.001 if -0.001 < v < 0.001 else v

    cv, ch = held(math.cos(tilt_v)), held(math.cos(tilt_h))
    a_ = 16384 * c / cv / sx
    b_ = 16384 * s / ch / sy
    e_ = -16384 * s / cv / sx
    d_ = 16384 * c / ch / sy
    ai, bi, ei, di = trunc(a_), trunc(b_), trunc(e_), trunc(d_)
    u0 = trunc(16384 * scx - dcx * a_ - dcy * b_)
    v0 = trunc(16384 * scy - dcx * e_ - dcy * d_)
    kx = trunc(math.sin(tilt_v) * cv / abs(cv) / sx * 50)
    ky = trunc(math.sin(tilt_h) * ch / abs(ch) * 50 / sy)
    half = W // 2
    step = 0
    if half:
        n = kx * px
        step = abs(n) // half * (1 if n >= 0 else -1)  # integer division toward zero

    out = []
    for y in range(H):
        nx = u0 - 16384 * px + 8192 + bi * y
        ny = v0 - 16384 * py + 8192 + di * y
        den = 16384 + ky * (py - y - 1) - kx * px
        row = []
        for _ in range(W):
            if den == 0:
                den = 1
            row.append('%d %d' % (px + nx // den, py + ny // den))
            nx += ai
            ny += ei
            den += step
        out.append(' '.join(row))
    print('\n'.join(out))


if __name__ == '__main__':
    main()
