#!/usr/bin/python3
"""Reference model of the DPX converters' lookup tables and float encoders, in numpy float32.

Usage: curves_reference.py OUT VALUES
  VALUES: a file of little-endian float32 inputs for the float encoders.
  OUT receives, in this order: the 8-bit decode tables (10-bit linear, 10-bit log, 12-bit linear,
  12-bit log: uint8 each, 16-bit linear: uint8), the float decode tables (10-bit linear, log,
  12-bit linear, log, 16-bit linear, log, then the plain scales of 10 and 12 bits: float32 each),
  the 8-bit to 10-bit tables (linear, log: uint16 each), then for every input value its 10-bit
  codes (linear, colour-managed, log) and 16-bit codes (linear, colour-managed): uint16 each.

The printing-density curve: 0.002 density per code, film gamma 0.6, black at code 0 and white at
code 1023; powers and logarithms in single precision, rounding as floor(v + 0.5) in double.
Powers and logarithms come from the C library's powf and log10f, one value at a time: numpy's own
float32 loops differ from them in the last bit on some processors, and the model must not depend
on the machine it runs on.
"""
import ctypes
import math
import sys

import numpy as np

f32 = np.float32
_libm = ctypes.CDLL("libm.so.6")
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.log10f.restype = ctypes.c_float
_libm.log10f.argtypes = [ctypes.c_float]


def powf(x, y):
    """x ** y in single precision by the C library, elementwise over arrays."""
    if np.ndim(x) == 0 and np.ndim(y) == 0:
        return f32(_libm.powf(float(f32(x)), float(f32(y))))
    xs, ys = np.broadcast_arrays(np.asarray(x, dtype=np.float32), np.asarray(y, dtype=np.float32))
    return np.array([_libm.powf(float(a), float(b)) for a, b in zip(xs.ravel(), ys.ravel())],
                    dtype=np.float32).reshape(xs.shape)


def log10f(x):
    return f32(_libm.log10f(float(f32(x))))

K = f32(0.002) / f32(0.6)
K2 = f32(2.2) * K
B = f32(powf(f32(10), f32(-1023) * K))
B2 = f32(powf(f32(10), f32(-1023) * K2))


def rnd(v):
    return math.floor(float(v) + 0.5)


def to8_linear(bits):
    top = (1 << bits) - 1
    t = [0] * (top + 1)
    for i in range(1, top):
        t[i] = min(255, max(0, rnd(i * 255.0 / top)))
    t[top] = 255
    return np.array(t, dtype=np.uint8)


def to8_log(bits):
    t = [0] * (1 << bits)
    for i in range(1, len(t)):
        if i >= 1023:
            t[i] = 255
        else:
            p = f32(powf(f32(10), f32(i - 1023) * K))
            t[i] = min(255, max(0, rnd((p - B) / (f32(1) - B) * f32(255))))
    return np.array(t, dtype=np.uint8)


def tofloat_linear(bits):
    top = f32((1 << bits) - 1)
    i = np.arange(1 << bits, dtype=np.float32)
    return powf(i / top, f32(2.2)).astype(np.float32)


def tofloat_log(bits):
    codes = (np.arange(1 << bits) >> (bits - 10)).astype(np.float32)
    p = powf(f32(10), (codes - f32(1023)) * K2).astype(np.float32)
    return ((p - B2) / (f32(1) - B2)).astype(np.float32)


def scale(bits):
    m = (1 << bits) - 1
    t = np.zeros(m + 1, dtype=np.float32)
    for i in range(0, m // 2 + 1):
        t[i] = f32(i) / f32(m)
        t[m - i] = f32(1) - f32(i) / f32(m)
    return t


def from8(log):
    t = []
    for i in range(256):
        if log:
            v = int(f32(1023) + f32(log10f(f32(i) / f32(255) * (f32(1) - B) + B)) / K)
        else:
            v = rnd(f32(i) * f32(4.0117645))
        t.append(min(1023, max(0, v)))
    return np.array(t, dtype=np.uint16)


def encode(x, top, mode):
    x = f32(x)
    if not x > 0:
        x = f32(0)
    if x > 1:
        x = f32(1)
    top = f32(top)
    with np.errstate(divide="ignore"):
        if mode == "cm":
            v = x * top
        elif mode == "log":
            v = top + f32(log10f(x)) / f32(0.0033333334)
        else:
            v = f32(powf(x, f32(0.45454544))) * top
    if np.isneginf(v):
        return 0
    c = math.floor(float(v) + 0.5)
    return int(min(float(top), max(0, c)))


def main():
    out, values_path = sys.argv[1], sys.argv[2]
    values = np.fromfile(values_path, dtype="<f4")
    parts = [to8_linear(10), to8_log(10), to8_linear(12), to8_log(12), to8_linear(16),
             tofloat_linear(10), tofloat_log(10), tofloat_linear(12), tofloat_log(12),
             tofloat_linear(16), tofloat_log(16), scale(10), scale(12), from8(False), from8(True)]
    codes = []
    for x in values:
        codes += [encode(x, 1023, "lin"), encode(x, 1023, "cm"), encode(x, 1023, "log"),
                  encode(x, 65535, "lin"), encode(x, 65535, "cm")]
    parts.append(np.array(codes, dtype=np.uint16))
    with open(out, "wb") as f:
        for p in parts:
            f.write(p.astype(p.dtype.newbyteorder("<")).tobytes())


if __name__ == "__main__":
    main()
