#!/usr/bin/env python3
"""Writes seed corpora for the decoder fuzz targets from the legacy fixture archives.

usage: seed_corpus.py <fixtures dir> <corpus dir>
Creates <corpus dir>/shrink, reduce and implode, one file per entry, framed as the targets
expect (see the comment at the top of each fuzz_*.cpp).
"""
import glob
import os
import struct
import sys
import zipfile


def raw_entries(path):
    with open(path, "rb") as f:
        image = f.read()
    for info in zipfile.ZipFile(path).infolist():
        pos = info.header_offset
        name_len, extra_len = struct.unpack_from("<HH", image, pos + 26)
        start = pos + 30 + name_len + extra_len
        yield info, image[start:start + info.compress_size]


def main():
    fixtures, out = sys.argv[1], sys.argv[2]
    for sub in ("shrink", "reduce", "implode"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    count = 0
    for path in sorted(glob.glob(os.path.join(fixtures, "*.zip")) +
                       glob.glob(os.path.join(fixtures, "*.ZIP"))):
        for info, data in raw_entries(path):
            if info.file_size > 0xFFFF:
                continue  # the targets declare at most 65535 bytes
            size = struct.pack("<H", info.file_size)
            method = info.compress_type
            if method == 1:
                sub, framed = "shrink", size + data
            elif 2 <= method <= 5:
                sub, framed = "reduce", bytes([method - 2]) + size + data
            elif method == 6:
                sub, framed = "implode", bytes([info.flag_bits & 6]) + size + data
            else:
                continue
            name = "%s-%s" % (os.path.basename(path), info.filename.replace("/", "_"))
            with open(os.path.join(out, sub, name), "wb") as f:
                f.write(framed)
            count += 1
    print("%d seeds written to %s" % (count, out))


if __name__ == "__main__":
    main()
