#!/usr/bin/env python3
"""Levels of the pan control's speakers, modelled apart from the control.

Each speaker sits on the square around the listener (corners and edge middles, clockwise from the
front left); its level falls linearly with the distance from the source, from its highest level at
the speaker to its lowest level at the farthest point of the square (the opposite corner for a
corner speaker, a far corner for an edge speaker), never below 0. Hidden speakers have no level;
switched-off speakers report 0.

Prints one line per case: x y visible off edgeLo edgeHi cornerLo cornerHi : levels...
"""
import math

SPEAKERS = [(-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1), (-1, 0)]


def farthest(i):
    sx, sy = SPEAKERS[i]
    return max(math.dist((sx, sy), corner) for corner in [(-1, -1), (-1, 1), (1, -1), (1, 1)])


def levels(x, y, visible, off, edge, corner):
    out = []
    for i, (sx, sy) in enumerate(SPEAKERS):
        if not visible >> i & 1:
            continue
        if off >> i & 1:
            out.append(0)
            continue
        lo, hi = edge if i % 2 else corner
        d = math.sqrt((x - sx) ** 2 + (y - sy) ** 2)
        out.append(max(0, math.trunc((hi - lo) * (1 - d / farthest(i)) + lo)))
    return out


def main():
    steps = [-1.0, -0.75, -0.5, -0.3, -0.1, 0.0, 0.05, 0.25, 0.5, 0.8, 1.0]
    cases = []
    for x in steps:
        for y in steps:
            cases.append((x, y, 0xFF, 0x00, (0, 100), (0, 100)))
    for x, y in [(0.3, -0.7), (-0.9, 0.2), (0.0, 0.0), (1.0, 1.0), (-0.45, -0.45)]:
        cases.append((x, y, 0x5A, 0x00, (0, 100), (0, 100)))
        cases.append((x, y, 0xFF, 0x81, (0, 100), (0, 100)))
        cases.append((x, y, 0xF7, 0x12, (20, 80), (-50, 127)))
    for x, y, visible, off, edge, corner in cases:
        values = levels(x, y, visible, off, edge, corner)
        print(repr(x), repr(y), visible, off, edge[0], edge[1], corner[0], corner[1], ":", *values)


if __name__ == "__main__":
    main()
