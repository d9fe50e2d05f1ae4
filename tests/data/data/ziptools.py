#!/usr/bin/python3
"""Archives for the data-services tests, written by python3's own zipfile and zlib.

  ziptools.py comment OUT            ZIP with a 65,535-byte comment and a UTF-8 named entry
  ziptools.py unsafe OUT             ZIP whose entry names lead outside a folder, and one safe entry
  ziptools.py zipres DIR             the ZIP resources of the resource test module
  ziptools.py archive OUT [STUB]     archive of the library's own format with three entries
  ziptools.py endrecord FILE         the end record of an archive as "name=value" lines
"""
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
        {"comment": comment, "unsafe": unsafe, "zipres": zipres, "endrecord": endrecord}[cmd](*args)
