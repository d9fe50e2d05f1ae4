#!/usr/bin/env python3
"""The chain stream of an effect chain written from its field layout with struct, as the tests'
reference: `golden <file>` writes the stream the stream test's two-filter chain must save; `seeds
<folder>` writes the seed inputs of the stream reader's fuzz target."""
import struct
import sys
import uuid

STREAM_ID = uuid.UUID("3873D131-2D0F-11D3-87C0-00C04F8EF35F")
PCM_SUBTYPE = uuid.UUID("00000001-0000-0010-8000-00AA00389B71")
ECHO = uuid.UUID("5EC7A001-0000-4A5B-8C11-223344556677")
GATE = uuid.UUID("5EC7A002-0000-4A5B-8C11-223344556677")


def name_bytes(text):
    return (text + "\0").encode("utf-16-le")


def wave_head(tag, channels, rate, align, bits, cb_size):
    return struct.pack("<HHIIHHH", tag, channels, rate, rate * align, align, bits, cb_size)


def extensible(channels, rate, bits, valid, mask):
    align = channels * bits // 8
    head = wave_head(0xFFFE, channels, rate, align, bits, 22)
    return head, head + struct.pack("<HI", valid, mask) + PCM_SUBTYPE.bytes_le


def filter_entry(node_id, bypassed, name, plugin_id, state, size, preset=-1):
    """One filter entry; state is what the plug-in writes, size the space it announced."""
    record = struct.pack("<I", len(name_bytes(name))) + name_bytes(name) + plugin_id.bytes_le
    record += struct.pack("<I", size) + state + b"\0" * (size - len(state)) + struct.pack("<i", preset)
    return node_id.bytes_le + struct.pack("<I", bypassed) + record


def test_plugin_state(data):
    return struct.pack("<I", len(data)) + data


def chain(version, name, duration, head, block, notify, filters, limit, all_bypassed, presets=None):
    out = struct.pack("<I", version) + STREAM_ID.bytes_le
    out += struct.pack("<I", len(name_bytes(name))) + name_bytes(name)
    out += struct.pack("<q", duration) + head + block
    out += struct.pack("<IIi", notify, len(filters), limit) + b"".join(filters)
    out += struct.pack("<I", all_bypassed)
    if version == 1:
        current, records = presets
        out += struct.pack("<Ii", len(records), current)
        for pid, pname, data in records:
            encoded = pname.encode("utf-16-le")
            out += struct.pack("<II", pid, len(encoded)) + encoded + struct.pack("<I", len(data)) + data
    return out


def golden():
    head, block = extensible(2, 48000, 24, 24, 3)
    filters = [
        filter_entry(ECHO, 0, "Echo", ECHO, test_plugin_state(b"abc"), 7),
        # The plug-in announces 32 bytes and writes 15: the gap is part of its record.
        filter_entry(GATE, 1, "Gate", GATE, test_plugin_state(b"hello world"), 32),
    ]
    return chain(3, "My Chain", 3000000, head, block, 5, filters, 8, 0)


def seeds():
    float_head = wave_head(3, 2, 44100, 8, 32, 0)
    empty = chain(3, "Empty Graph", 3000000, float_head, b"", 0, [], -1, 0)
    old = chain(1, "Old", 1000000, wave_head(1, 1, 22050, 2, 16, 0), b"", 1, [
        filter_entry(ECHO, 0, "E" * 200, ECHO, test_plugin_state(b"xyz"), 7, 2)], 4, 1,
        (1, [(0, "Warm", b"xyz"), (1, "Cold", b"")]))
    return {"golden.bin": golden(), "empty.bin": empty, "version1.bin": old}


if __name__ == "__main__":
    if sys.argv[1] == "golden":
        with open(sys.argv[2], "wb") as f:
            f.write(golden())
    elif sys.argv[1] == "seeds":
        for file, data in seeds().items():
            with open(sys.argv[2] + "/" + file, "wb") as f:
                f.write(data)
