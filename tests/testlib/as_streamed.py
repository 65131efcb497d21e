#!/usr/bin/env python3
"""Rewrites a ZIP archive as a writer without seeking would have written it: each local
header gets flag bit 3 and zero CRC and sizes, and a signed data descriptor follows its data;
the central directory follows the moved offsets. For entries no peer writes to a pipe (AES).

usage: as_streamed.py <archive> <out>
"""
import struct
import sys


def main(src, dst):
    d = open(src, "rb").read()
    end = d.rfind(b"PK\x05\x06")
    count, size, start = struct.unpack("<HII", d[end + 10:end + 20])
    entries, at = [], start
    for _ in range(count):
        n, m, k = struct.unpack("<HHH", d[at + 28:at + 34])
        entries.append((at, 46 + n + m + k))
        at += 46 + n + m + k
    out, central = b"", b""
    for cat, clen in entries:
        crec = bytearray(d[cat:cat + clen])
        crc, csize, usize = struct.unpack("<III", crec[16:28])
        off = struct.unpack("<I", crec[42:46])[0]
        n, m = struct.unpack("<HH", d[off + 26:off + 30])
        local = bytearray(d[off:off + 30 + n + m])
        local[6:8] = struct.pack("<H", struct.unpack("<H", local[6:8])[0] | 8)
        local[14:26] = bytes(12)
        data = d[off + 30 + n + m:off + 30 + n + m + csize]
        crec[8:10] = local[6:8]
        crec[42:46] = struct.pack("<I", len(out))
        out += bytes(local) + data + b"PK\x07\x08" + struct.pack("<III", crc, csize, usize)
        central += bytes(crec)
    tail = struct.pack("<HHHHIIH", 0, 0, count, count, len(central), len(out), 0)
    open(dst, "wb").write(out + central + b"PK\x05\x06" + tail)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
