"""Writes the resources of the UI toolkit's tests: a 4-bit bitmap whose 16 pixels use the 16 table
entries in order (4 x 4, top row first), a 1-bit bitmap that is no 4-bit one, the skin images (a
24-bit bitmap, a PNG, a packed DIB without file header, bytes that are neither), and the script."""
import struct
import sys
import zlib

out = sys.argv[1]


def bmp(path, w, h, bits, table, rows):
    stride = (w * bits + 31) // 32 * 4
    pix = b''.join(r.ljust(stride, b'\0') for r in reversed(rows))
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, bits, 0, len(pix), 0, 0, len(table), 0)
    colours = b''.join(struct.pack('<4B', b, g, r, 0) for r, g, b in table)
    off = 14 + 40 + len(colours)
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', off + len(pix), 0, 0, off) + info + colours + pix)


grey16 = [(i * 16, i * 16, i * 16) for i in range(16)]
bmp(f'{out}/sixteen.bmp', 4, 4, 4, grey16, [bytes([(4 * y) << 4 | (4 * y + 1), (4 * y + 2) << 4 | (4 * y + 3)])
                                            for y in range(4)])
bmp(f'{out}/mono.bmp', 8, 2, 1, [(0, 0, 0), (255, 255, 255)], [b'\x0f', b'\xf0'])
# Skins: a 3 x 2 24-bit bitmap (top row red, green, blue; bottom row white), the same pixels as
# a packed DIB, and a 3 x 1 RGBA PNG (red, green, blue, opaque).
rgb_rows = [bytes([0, 0, 255, 0, 255, 0, 255, 0, 0]), bytes([255] * 9)]
bmp(f'{out}/skin24.bmp', 3, 2, 24, [], rgb_rows)
with open(f'{out}/skin24.bmp', 'rb') as f:
    packed = f.read()[14:]
with open(f'{out}/skin24.dib', 'wb') as f:
    f.write(packed)


def png(path, w, h, rgba_rows):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b''.join(b'\0' + r for r in rgba_rows)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


png(f'{out}/skin.png', 3, 1, [bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255])])
with open(f'{out}/neither.bin', 'wb') as f:
    f.write(b'neither a PNG nor a DIB' * 4)
with open(f'{out}/toolkit_test.rc', 'w') as f:
    f.write('LANGUAGE 9, 1\n'
            f'101 BITMAP "{out}/mono.bmp"\n'
            f'200 BITMAP "{out}/sixteen.bmp"\n'
            f'201 BITMAP "{out}/mono.bmp"\n'
            '300 RCDATA BEGIN "resource bytes" END\n'
            f'250 BITMAP "{out}/skin24.bmp"\n'
            f'260 32 "{out}/skin.png"\n'
            f'270 BINARY "{out}/skin24.dib"\n'
            f'280 32 "{out}/neither.bin"\n')
