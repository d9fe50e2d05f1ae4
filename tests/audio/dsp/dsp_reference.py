#!/usr/bin/env python3
"""Reference values from scipy and numpy for the filter and FFT tests.

  dsp_reference.py design IN OUT    IN: lines "type method order cutoff q" (type 0 low-pass,
                                    1 high-pass, 2 band-stop, 3 band-pass; method 0 Butterworth,
                                    1 Chebyshev I 0.5 dB, 2 Bessel). OUT per line: the digital
                                    poles "P n re im ...", zeros "Z n re im ...", and "M k m ..."
                                    the magnitude at k frequencies i / (2k) + 1 / (4k), normalised
                                    at DC (low-pass), Nyquist (high-pass), their geometric mean
                                    (band-stop) or the middle of the band edges (band-pass).
  dsp_reference.py sosfilt IN OUT   IN: lines "length gain dry b0 b1 b2 a1 a2 ..." with the
                                    feedback coefficients as added (a1, a2 of 1 - a1 z^-1 - a2 z^-2).
                                    OUT: the impulse response dry d + gain sosfilt(d), one line each.
  dsp_reference.py peaks IN OUT     IN: lines "path blockFrames" of WAVE files. OUT per line: for every
                                    block, every channel's minimum and maximum as float peak values
                                    (8-bit (x ^ 0x80) / 128, 16-bit x / 32768, 24-bit upper 16 bits
                                    / 32768, 32-bit x / 2^31, float x), each block from the last
                                    sample of the block before.
  dsp_reference.py fft IN OUT       IN: lines "c re im re im ..." (complex) or "r x x ..." (real).
                                    OUT: numpy.fft.fft, or numpy.fft.rfft packed as the real
                                    transforms pack it: X0, X(N/2), then re, im of X1 .. X(N/2 - 1).
  dsp_reference.py tone IN OUT      IN: lines "path channels rate skip" of raw 32-bit float frames.
                                    OUT: the dominant frequency of channel 0 after skip frames (Hann
                                    window, peak bin refined by a parabola through the log magnitudes).
"""
import sys

import numpy as np

# The modes that use scipy import it themselves: its import is most of a run of the other modes.


def design(fields):
    from scipy import signal

    kind, method, order = int(fields[0]), int(fields[1]), int(fields[2])
    cutoff, q = float(fields[3]), float(fields[4])
    ftype = {0: "butter", 1: "cheby1", 2: "bessel"}[method]
    if kind in (2, 3):
        s = np.sqrt(2.0 ** q)
        f1, f2 = cutoff / s, min(0.5, cutoff * s)
        wn, btype = [f1, f2], ("bandstop" if kind == 2 else "bandpass")
    else:
        f1 = f2 = cutoff
        wn, btype = cutoff, ("lowpass" if kind == 0 else "highpass")
    z, p, k = signal.iirfilter(order, wn, rp=0.5 if method == 1 else None, btype=btype, ftype=ftype, fs=1,
                               output="zpk")
    count = 64
    freqs = (np.arange(count) + 0.5) / (2 * count)
    _, h = signal.freqz_zpk(z, p, 1.0, worN=freqs, fs=1)
    at = lambda f: abs(signal.freqz_zpk(z, p, 1.0, worN=[f], fs=1)[1][0])
    if kind == 0:
        norm = at(0.0)
    elif kind == 1:
        norm = at(0.5)
    elif kind == 2:
        norm = np.sqrt(at(0.0) * at(0.5))
    else:
        norm = at((f1 + f2) / 2)
    out = ["P %d" % len(p)] + ["%r %r" % (c.real, c.imag) for c in p]
    out += ["Z %d" % len(z)] + ["%r %r" % (c.real, c.imag) for c in z]
    out += ["M %d" % count] + ["%r" % v for v in np.abs(h) / norm]
    return " ".join(out)


def sosfilt(fields):
    from scipy import signal

    length, gain, dry = int(fields[0]), float(fields[1]), float(fields[2])
    c = np.array([float(v) for v in fields[3:]]).reshape(-1, 5)
    sos = np.column_stack([c[:, 0], c[:, 1], c[:, 2], np.ones(len(c)), -c[:, 3], -c[:, 4]])
    x = np.zeros(length)
    x[0] = 1.0
    y = dry * x + (gain * signal.sosfilt(sos, x) if len(c) else gain * x)
    return " ".join("%r" % v for v in y)


def fft(fields):
    if fields[0] == "c":
        v = np.array([float(x) for x in fields[1:]])
        y = np.fft.fft(v[0::2] + 1j * v[1::2])
        return " ".join("%r %r" % (c.real, c.imag) for c in y)
    x = np.array([float(v) for v in fields[1:]])
    n = len(x)
    if n == 1:
        return "%r" % x[0]
    y = np.fft.rfft(x)
    packed = [y[0].real, y[n // 2].real]
    for c in y[1:n // 2]:
        packed += [c.real, c.imag]
    return " ".join("%r" % v for v in packed)


def sinctable(fields):
    # The converter's windowed-sinc table: a four-term Blackman-Harris window over 13 zero crossings.
    n = int(fields[0])
    t = 13.0 * np.arange(1, n) / 1000.0
    a = np.pi * (1 + t / 13.0)
    w = 0.35875 - 0.48829 * np.cos(a) + 0.14128 * np.cos(2 * a) - 0.01168 * np.cos(3 * a)
    table = np.concatenate(([1.0], w * np.sin(np.pi * t) / (np.pi * t)))
    return " ".join("%r" % v for v in table)


def peaks(fields):
    path, block = fields[0], int(fields[1])
    raw = open(path, "rb").read()
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], int.from_bytes(raw[pos + 4:pos + 8], "little")
        if cid == b"fmt ":
            fmt = raw[pos + 8:pos + 8 + size]
        elif cid == b"data":
            data = raw[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    tag = int.from_bytes(fmt[0:2], "little")
    channels = int.from_bytes(fmt[2:4], "little")
    bits = int.from_bytes(fmt[14:16], "little")
    if tag == 0xFFFE:
        tag = int.from_bytes(fmt[24:26], "little")
    if tag == 3:
        x = np.frombuffer(data, "<f4" if bits == 32 else "<f8").astype(np.float64)
        if bits == 64:
            x = x.astype(np.float32).astype(np.float64)
    elif bits == 8:
        x = (np.frombuffer(data, np.uint8).astype(np.int16) - 128) / 128.0
    elif bits == 16:
        x = np.frombuffer(data, "<i2") / 32768.0
    elif bits == 24:
        b = np.frombuffer(data, np.uint8).reshape(-1, 3)
        x = (b[:, 1].astype(np.int32) | (b[:, 2].astype(np.int32) << 8)).astype(np.int16) / 32768.0
    else:
        x = np.frombuffer(data, "<i4") / 2147483648.0
    x = x.reshape(-1, channels).astype(np.float32)
    out = []
    for start in range(0, len(x), block):
        part = x[max(start - 1, 0):start + block]
        for c in range(channels):
            out += ["%r" % float(part[:, c].min()), "%r" % float(part[:, c].max())]
    return " ".join(out)


def tone(fields):
    path, channels, rate, skip = fields[0], int(fields[1]), float(fields[2]), int(fields[3])
    x = np.fromfile(path, "<f4").reshape(-1, channels)[skip:, 0].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) + 1e-30
    k = int(np.argmax(spectrum[1:-1])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2])
    shift = 0.5 * (a - c) / (a - 2 * b + c)
    return "%r" % ((k + shift) * rate / len(x))


def main():
    mode, src, dst = sys.argv[1:4]
    work = {"design": design, "sosfilt": sosfilt, "fft": fft, "sinctable": sinctable, "peaks": peaks,
            "tone": tone}[mode]
    with open(src) as f, open(dst, "w") as out:
        for line in f:
            if line.strip():
                out.write(work(line.split()) + "\n")


if __name__ == "__main__":
    main()
