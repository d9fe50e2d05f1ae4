#!/usr/bin/env python3
"""Bar length of the level meter under a display range.

A meter of visible length V showing only the top span of its scale (down to 1/D of full scale,
D the display range) draws a longer scale of length L whose lower part falls below the meter: the
part h of V that would lie below 1/D is stretched away, L = V + h * V / (V - h) with the quotient
rounded half away from zero. On the decibel scale h follows from where 1/D lies on a scale from
the floor 1/range to full scale; on the linear scale from the share (range - D) / range.

Prints one line per case: V range D linear L
"""
import math


def rounded_quotient(a, b):
    q, r = divmod(abs(a), abs(b))
    if 2 * r >= abs(b):
        q += 1
    return q if (a < 0) == (b < 0) else -q


def bar_length(v, rng, d, linear):
    if d == 0:
        return v
    floor = 1.0 / rng
    if linear:
        h = math.trunc((rng - d) * floor * v)
    else:
        h = v - math.trunc(math.log10(1.0 / d) / math.log10(floor) * v + 0.45)
    if v - h <= 0:
        return v
    return v + rounded_quotient(h * v, v - h)


def main():
    for v in (40, 100, 157, 300, 513):
        for rng in (1000, 32768, 8388607):
            for d in (0, 4, 16, 128, 1024, 8192, 32768, 1048576):
                if d and d >= rng:
                    continue
                for linear in (0, 1):
                    print(v, rng, d, linear, bar_length(v, rng, d, linear))


if __name__ == "__main__":
    main()
