#!/usr/bin/python3
"""Archives for the data-services tests, written by python3's own zipfile and zlib.

  ziptools.py comment OUT            ZIP with a 65,535-byte comment and a UTF-8 named entry
  ziptools.py unsafe OUT             ZIP whose entry names lead outside a folder, and one safe entry
  ziptools.py zipnamed OUT NAME...   ZIP of stored entries with the given names ("data of NAME";
                                     a name ending in "/" is a folder entry)
  ziptools.py overlap OUT KIND N     ZIP whose N entries share one deflated MiB of zeros: KIND
                                     "shared" (every directory record points at one local header),
                                     "quoted" (each entry's data quotes the next local header in a
                                     stored block, then goes on with the next entry's data), or
                                     "intodir" (one entry whose packed size runs into the directory)
  ziptools.py zipres DIR             the ZIP resources of the resource test module
  ziptools.py archive OUT [STUB]     archive of the library's own format with three entries
  ziptools.py endrecord FILE         the end record of an archive as "name=value" lines
  ziptools.py named OUT NAME...      archive of stored entries with the given names ("data of NAME")
  ziptools.py list FILE              every entry of an archive (its volumes read as one with it):
                                     "name|method|size|attributes|crc-ok|sha1 of the data" lines
"""
import hashlib
import os
import struct
import sys
import zipfile
import zlib

LOCAL, DIREC, END = 0x0A034D55, 0x0B014D55, 0x0C054D55


def comment(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("caf\u00e9/na\u00efve.txt", "unicode name\n" * 50)
        z.writestr("plain.txt", b"plain data")
        z.comment = bytes((i * 7 + 32) % 95 + 32 for i in range(65535))


def unsafe(out):
    names = ["../x.txt", "/abs.txt", "C:drive.txt", "a/../../y.txt", "..\\z.txt", "sub\\..\\..\\w.txt",
             "ok/.. /v.txt", "ok.txt"]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for n in names:
            info = zipfile.ZipInfo("placeholder")
            info.filename = n  # kept as given, without the cleaning of ZipInfo's constructor
            z.writestr(info, b"data of " + n.encode())


def zipnamed(out, *names):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for n in names:
            z.writestr(n, b"" if n.endswith("/") else b"data of " + n.encode())


def overlap(out, kind, count):
    count = int(count)
    kernel_plain = bytes(1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel = c.compress(kernel_plain) + c.flush()

    def local(name, crc, packed, size):
        return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, packed, size, len(name), 0) + name

    def central(name, crc, packed, size, offset):
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, packed, size, len(name), 0, 0,
                           0, 0, 0, offset) + name

    names = [b"bomb%02d.bin" % i for i in range(count)]
    body, directory = b"", b""
    if kind == "shared":
        crc = zlib.crc32(kernel_plain)
        body = local(names[0], crc, len(kernel), len(kernel_plain)) + kernel
        for n in names:
            directory += central(n, crc, len(kernel), len(kernel_plain), 0)
    elif kind == "quoted":
        # Built from the last entry: its data is the kernel; each earlier entry's data is a stored
        # block holding the next local header, followed by the next entry's data.
        plain, packed, headers = kernel_plain, kernel, []
        for i in reversed(range(count)):
            header = local(names[i], zlib.crc32(plain), len(packed), len(plain))
            headers.insert(0, (header, zlib.crc32(plain), len(packed), len(plain)))
            if i:
                packed = struct.pack("<BHH", 0, len(header), len(header) ^ 0xFFFF) + header + packed
                plain = header + plain
        body = headers[0][0] + packed
        offset = 0
        for i, (header, crc, plen, size) in enumerate(headers):
            directory += central(names[i], crc, plen, size, offset)
            offset += len(header) + 5
    else:  # intodir: a sound entry whose packed size claims the directory's first bytes too
        crc = zlib.crc32(kernel_plain)
        body = local(names[0], crc, len(kernel) + 16, len(kernel_plain)) + kernel
        directory = central(names[0], crc, len(kernel) + 16, len(kernel_plain), 0)
        count = 1
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), len(body), 0)
    with open(out, "wb") as f:
        f.write(body + directory + end)


def zipres(folder):
    for name, text in (("brand_en.zip", b"Hello"), ("brand_de.zip", b"Hallo"), ("owner.zip", b"Owner")):
        with zipfile.ZipFile(folder + "/" + name, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("hello.txt", text)


def utf16(s):
    return s.encode("utf-16-le")


def archive(out, stub=b""):
    """Three entries (stored, deflated, a folder), a comment and a volume name."""
    entries = [("readme.txt", 0, b"read me\r\n" * 10, 0x20), ("data\\numbers.bin", 1, bytes(range(256)) * 40, 0x21),
               ("data\\", 0, b"", 0x10)]
    body, directory = b"", b""
    for i, (name, method, data, attrs) in enumerate(entries):
        if method == 1:
            c = zlib.compressobj(9, zlib.DEFLATED, -15, 8, 0)
            stored = c.compress(data) + c.flush()
        else:
            stored = data
        time = 132000000000000000 + i * 10000000
        crc_stored, crc = zlib.crc32(stored), zlib.crc32(data)
        fields = struct.pack("<IIIIQIIqq", 0, 0, method, 9 if method else 0, time, crc_stored, crc, len(stored), len(data))
        offset = len(body)
        body += struct.pack("<I", LOCAL) + fields + struct.pack("<III", attrs, len(name), 0) + utf16(name) + stored
        directory += (struct.pack("<I", DIREC) + fields + struct.pack("<IIIIIIq", len(name), 0, 0, 0, attrs, 0, offset) +
                      utf16(name))
    comment, volume = "Archive comment", "C:\\made\\from.qka"
    end = struct.pack("<IIIIIqqqIII", END, 1, 0, len(entries), len(entries), len(directory), len(body), len(stub),
                      len(comment), len(volume), 0)
    with open(out, "wb") as f:
        f.write(stub + body + directory + end + utf16(comment) + utf16(volume))


def named(out, *names):
    body, directory = b"", b""
    for name in names:
        data = b"data of " + name.encode()
        crc = zlib.crc32(data)
        fields = struct.pack("<IIIIQIIqq", 0, 0, 0, 0, 132000000000000000, crc, crc, len(data), len(data))
        offset = len(body)
        body += struct.pack("<I", LOCAL) + fields + struct.pack("<III", 0x20, len(name), 0) + utf16(name) + data
        directory += (struct.pack("<I", DIREC) + fields + struct.pack("<IIIIIIq", len(name), 0, 0, 0, 0x20, 0, offset) +
                      utf16(name))
    end = struct.pack("<IIIIIqqqIII", END, 1, 0, len(names), len(names), len(directory), len(body), 0, 0, 0, 0)
    with open(out, "wb") as f:
        f.write(body + directory + end)


def list_entries(path):
    """Reads the archive as a reader independent of the library would: the end record in the last
    32,768 bytes, the directory behind the stub, the data through the local headers, the volumes
    named from the volume-name field."""
    data = open(path, "rb").read()
    tail = data[-32768:]
    at = len(data) - len(tail) + tail.rfind(struct.pack("<I", END))
    (sig, volumes, _, entries, _, dirsize, diroffset, stub, clen, vlen, tlen) = struct.unpack_from("<IIIIIqqqIII", data, at)
    volname = data[at + 56 + 2 * clen:at + 56 + 2 * clen + 2 * vlen].decode("utf-16-le")
    body = data[stub:stub + diroffset]
    if volumes >= 2:
        title, ext = os.path.splitext(volname.replace("\\", "/").split("/")[-1])
        folder = os.path.dirname(path)
        for k in range(2, volumes + 1):
            body += open(os.path.join(folder, "%s%d%s" % (title, k, ext)), "rb").read()
    directory = data[stub + diroffset:stub + diroffset + dirsize]
    pos, count = 0, 0
    while pos < len(directory):
        rec = struct.unpack_from("<IIIIIQIIqqIIIIIIq", directory, pos)
        (dsig, _, _, method, _, _, scrc, crc, ssize, size, nlen, slen, tlen, _, attrs, _, offset) = rec
        assert dsig == DIREC, "directory signature"
        name = directory[pos + 84:pos + 84 + 2 * nlen].decode("utf-16-le")
        pos += 84 + 2 * (nlen + slen + tlen)
        local = struct.unpack_from("<IIIIIQIIqqIII", body, offset)
        assert local[0] == LOCAL, "local signature of " + name
        assert local[3] == method and local[6:10] == (scrc, crc, ssize, size), "local header of " + name
        start = offset + 64 + 2 * (local[11] + local[12])
        stored = body[start:start + ssize]
        plain = zlib.decompress(stored, -15) if method == 1 and ssize else stored  # folders have no data
        ok = zlib.crc32(stored) == scrc and zlib.crc32(plain) == crc and len(plain) == size
        print("%s|%d|%d|%d|%d|%s" % (name, method, size, attrs, ok, hashlib.sha1(plain).hexdigest()))
        count += 1
    assert count == entries, "entry count"


def endrecord(path):
    data = open(path, "rb").read()
    at = data.rfind(struct.pack("<I", END))
    names = ["signature", "volumes", "reserved", "entries", "entries2", "dirsize", "diroffset", "stubsize",
             "commentlength", "volumelength", "thirdlength"]
    values = struct.unpack_from("<IIIIIqqqIII", data, at)
    print("size=%d" % len(data))
    print("at=%d" % at)
    for n, v in zip(names, values):
        print("%s=%d" % (n, v))
    print("comment=" + data[at + 56:at + 56 + 2 * values[8]].decode("utf-16-le"))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "archive":
        archive(args[0], b"MZ" + bytes(i % 251 for i in range(int(args[1]) - 2)) if len(args) > 1 else b"")
    else:
        {"comment": comment, "unsafe": unsafe, "overlap": overlap, "zipnamed": zipnamed, "zipres": zipres, "endrecord": endrecord, "named": named,
         "list": list_entries}[cmd](*args)
