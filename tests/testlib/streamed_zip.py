#!/usr/bin/env python3
"""Writes a ZIP archive as a writer without seeking does, to standard output: every entry
with flag bit 3, zero sizes in its local header and a data descriptor after its data. For the
forms no peer writes to a pipe: xz (95) and Zstandard (93) entries, descriptors without their
signature, Zip64 descriptors (with a Zip64 block in the local header).

usage: streamed_zip.py <folder> stored|deflate|bzip2|xz|zstd [unsigned] [zip64]
"""
import bz2
import lzma
import os
import struct
import subprocess
import sys
import zlib


def pack(data, method):
    if method == "stored":
        return data, 0
    if method == "deflate":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush(), 8
    if method == "bzip2":
        return bz2.compress(data), 12
    if method == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ, preset=6), 95
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout, 93


def main(folder, method, options):
    out = sys.stdout.buffer
    central, offset, count = b"", 0, 0
    zip64 = "zip64" in options
    for root, _, files in sorted(os.walk(folder)):
        for f in sorted(files):
            path = os.path.join(root, f)
            name = os.path.relpath(path, folder).encode()
            data = open(path, "rb").read()
            packed, number = pack(data, method)
            crc = zlib.crc32(data)
            local_extra = struct.pack("<HHQQ", 1, 16, 0, 0) if zip64 else b""
            marker = 0xFFFFFFFF if zip64 else 0
            head = struct.pack("<HHHHHIIIHH", 45 if zip64 else 20, 8, number, 0, 0x5A21, 0,
                               marker, marker, len(name), len(local_extra))
            out.write(b"PK\x03\x04" + head + name + local_extra)
            out.write(packed)
            sizes = (struct.pack("<QQ", len(packed), len(data)) if zip64 else
                     struct.pack("<II", len(packed), len(data)))
            sig = b"" if "unsigned" in options else b"PK\x07\x08"
            out.write(sig + struct.pack("<I", crc) + sizes)
            fields = struct.pack("<HHHHHIIIHH", 45 if zip64 else 20, 8, number, 0, 0x5A21, crc,
                                 len(packed), len(data), len(name), 0)
            central += (b"PK\x01\x02" + struct.pack("<H", 0x033F) + fields +
                        struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, offset) + name)
            offset += 30 + len(name) + len(local_extra) + len(packed) + len(sig) + 4 + len(sizes)
            count += 1
    out.write(central)
    out.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, len(central),
                                          offset, 0))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
