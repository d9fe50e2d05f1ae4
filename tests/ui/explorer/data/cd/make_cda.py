#!/usr/bin/env python3
"""Writes the CD-audio track files of the explorer tests (RIFF form "CDDA", a 24-byte "fmt " record).

Track 1 starts at 00:02.00 (frame 150) and lasts 3 minutes and 37 frames (13,537 frames); track 2
follows it and lasts one minute. Run from this folder: python3 make_cda.py
"""
import struct

SERIAL = 0x2A0B1C03


def msf(frames):
    return frames % 75, frames // 75 % 60, frames // 4500


def track_file(number, sector, start, length):
    f, s, m = msf(start)
    lf, ls, lm = msf(length)
    fmt = struct.pack("<HHIII4B4B", 1, number, SERIAL, sector, length, f, s, m, 0, lf, ls, lm, 0)
    assert len(fmt) == 24
    body = b"CDDA" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    return b"RIFF" + struct.pack("<I", len(body)) + body


if __name__ == "__main__":
    first_length = 180 * 75 + 37
    with open("Track01.cda", "wb") as out:
        out.write(track_file(1, 0, 150, first_length))
    with open("Track02.cda", "wb") as out:
        out.write(track_file(2, first_length, 150 + first_length, 60 * 75))
