#!/usr/bin/env python3
"""Packs a folder into a ZIP archive whose entries are xz (method 95) or Zstandard (93):
no peer writes these as ZIP entries. Entries are written as they are packed, so a large
tree needs no more memory than its largest file.

usage: method_zip.py <folder> <archive> xz|zstd
"""
import lzma
import os
import struct
import subprocess
import sys
import zlib


def pack(data, method):
    if method == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ, preset=6), 95
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout, 93


def main(folder, archive, method):
    central, offset = b"", 0
    with open(archive, "wb") as out:
        for root, _, files in sorted(os.walk(folder)):
            for f in sorted(files):
                path = os.path.join(root, f)
                name = os.path.relpath(path, folder).encode()
                data = open(path, "rb").read()
                packed, number = pack(data, method)
                if max(len(packed), len(data)) >= 0xFFFFFFFF:
                    continue  # no Zip64 here
                fields = struct.pack("<HHHHHIIIHH", 63, 0, number, 0, 0x5A21, zlib.crc32(data),
                                     len(packed), len(data), len(name), 0)
                central += (b"PK\x01\x02" + struct.pack("<H", 0x033F) + fields +
                            struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, offset) + name)
                record = b"PK\x03\x04" + fields + name
                out.write(record)
                out.write(packed)
                offset += len(record) + len(packed)
        count = central.count(b"PK\x01\x02")
        out.write(central)
        out.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, len(central),
                                              offset, 0))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in ("xz", "zstd"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(*sys.argv[1:])
