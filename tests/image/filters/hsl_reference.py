#!/usr/bin/env python3
"""Prints Python's colorsys results for the HSL conversion tests.

Lines "F r g b h l s": the bytes of a grid of 17 levels per channel and colorsys.rgb_to_hls of
their values / 255. Lines "B h s l r g b": a grid of hue, saturation and lightness and
colorsys.hls_to_rgb of it. Floats printed with repr (exact round trip).
"""
import colorsys

levels = [min(255, 16 * i) for i in range(17)]
for r in levels:
    for g in levels:
        for b in levels:
            h, l, s = colorsys.rgb_to_hls(r / 255.0, g / 255.0, b / 255.0)
            print("F", r, g, b, repr(h), repr(l), repr(s))

for hi in range(25):
    h = hi / 24.0
    for si in range(5):
        s = si / 4.0
        for li in range(9):
            l = li / 8.0
            r, g, b = colorsys.hls_to_rgb(h, l, s)
            print("B", repr(h), repr(s), repr(l), repr(r), repr(g), repr(b))
