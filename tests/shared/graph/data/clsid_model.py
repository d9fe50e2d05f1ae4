#!/usr/bin/env python3
"""Model of the class-id family test and the tail rewrite, over the bytes of a class id as they lie
in memory (uuid's bytes_le). Reads class-id texts, one a line, from argv[1]; writes for each
"<family 0|1> <rewritten text, upper case>" to argv[2]."""
import sys
import uuid

TAILS = [bytes.fromhex(t) for t in ("988700A0C969725B", "98870000008FBE7A", "98870000008FDEB6")]


def family(b):
    data2 = int.from_bytes(b[4:6], "little")
    data3 = int.from_bytes(b[6:8], "little")
    return data2 == 0x0F56 and data3 == 0x11D2 and b[8:16] in TAILS


def rewrite(b):
    d = int.from_bytes(b[8:16], "little")
    bits_b, bits_c = 0x7ABE8F0000000000, 0xB6DE8F0000000000
    if d & bits_b != bits_b and d & bits_c != bits_c:
        return b
    tail = 0x5B7269C9A0000000 if family(b) else 0xBAA26B00AA000000
    return b[:8] + ((d & 0xFFFF) | tail).to_bytes(8, "little")


with open(sys.argv[1]) as src, open(sys.argv[2], "w") as dst:
    for line in src:
        b = uuid.UUID(line.strip()).bytes_le
        out = str(uuid.UUID(bytes_le=rewrite(b))).upper()
        dst.write("%d %s\n" % (family(b), out))
