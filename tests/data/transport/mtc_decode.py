"""Prints the MIDI time-code messages of a standard MIDI file of type 0, decoded by mido.

The file's events carry system messages as escaped byte runs; their bytes are handed to mido's
parser, which decodes them. Output lines: "qf <ms> <piece> <value>" for a quarter frame and
"ff <ms> <hh> <mm> <ss> <ff>" for a full-frame message (hh with its rate bits).
"""
import sys

import mido


def varlen(data, i):
    value = 0
    while True:
        b = data[i]
        i += 1
        value = (value << 7) | (b & 0x7F)
        if b < 0x80:
            return value, i


def main(path):
    data = open(path, "rb").read()
    assert data[:4] == b"MThd"
    i = 14
    assert data[i:i + 4] == b"MTrk"
    end = i + 8 + int.from_bytes(data[i + 4:i + 8], "big")
    i += 8
    tick = 0
    running = 0
    parser = mido.Parser()
    while i < end:
        delta, i = varlen(data, i)
        tick += delta
        b = data[i]
        if b == 0xFF:
            length, j = varlen(data, i + 2)
            i = j + length
            continue
        if b in (0xF0, 0xF7):
            length, j = varlen(data, i + 1)
            raw = bytes(data[j:j + length])
            if b == 0xF0:
                raw = b"\xf0" + raw
            i = j + length
        else:
            if b >= 0x80:
                running = b
                i += 1
            size = {0xC0: 1, 0xD0: 1}.get(running & 0xF0, 2)
            raw = bytes([running]) + data[i:i + size]
            i += size
        parser.feed(raw)
        for msg in parser:
            if msg.type == "quarter_frame":
                print("qf", tick, msg.frame_type, msg.frame_value)
            elif msg.type == "sysex" and list(msg.data[:4]) == [0x7F, 0x7F, 0x01, 0x01]:
                print("ff", tick, *msg.data[4:8])


if __name__ == "__main__":
    main(sys.argv[1])
